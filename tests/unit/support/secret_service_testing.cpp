// Test support for the Secret Service backend; see secret_service_testing.h.
#include <gio/gio.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>

#include "support/secret_service_testing.h"

namespace vesk::secret::testing {
namespace {

// Drives the desktop keyring through blocking GDBus calls, to plant items, read them back and
// simulate a locked or unresponsive service. Conn is the base: it owns one bus connection and the
// session path that secrets are passed under. The finding and storing functions open a Conn for a
// single use, while LockedCollection and WedgedService keep theirs until they are destroyed. Both
// fixtures draw on one process-wide counter for unique names, and undo their work in their
// destructors, where order matters.
const char* const kBus = "org.freedesktop.secrets";
const char* const kPath = "/org/freedesktop/secrets";
const char* const kService = "org.freedesktop.Secret.Service";
const char* const kCollection = "org.freedesktop.Secret.Collection";
const char* const kItem = "org.freedesktop.Secret.Item";
const char* const kInternal = "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface";
// Bounds each call separately, so a helper that makes three calls can block for up to 15 seconds
// before it fails.
constexpr int kTimeoutMs = 5000;

// Takes ownership of the error and frees it after copying its text. A null error is accepted and
// reads as "connect: unknown error", for instance.
Error takeError(GError* e, const std::string& what) {
  std::string msg = what + ": " + (e ? e->message : "unknown error");
  if (e) g_error_free(e);
  return Error(msg);
}

// Returns a floating reference, which the enclosing g_variant_new or builder takes over, so
// callers must not unref it. The views are copied into strings because they need not end in NUL,
// as the C interface requires.
GVariant* attributes(std::string_view service, std::string_view account) {
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("a{ss}"));
  g_variant_builder_add(&b, "{ss}", "service", std::string(service).c_str());
  g_variant_builder_add(&b, "{ss}", "account", std::string(account).c_str());
  return g_variant_builder_end(&b);
}

}  // namespace

// A private connection with a "plain" session for passing secrets.
class Conn {
 public:
  // Pass false when no secrets will be exchanged: session() then stays empty, which is no valid
  // object path, so secret() must not be used on that connection.
  static Result<std::unique_ptr<Conn>> Open(bool session = true) {
    const char* addr = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (!addr || !*addr) return fail("DBUS_SESSION_BUS_ADDRESS is not set");
    GError* e = nullptr;
    GDBusConnection* c = g_dbus_connection_new_for_address_sync(
        addr,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &e);
    if (!c) return fail(takeError(e, "connect"));
    // Losing the bus must show up as a failed call, not end the test process.
    g_dbus_connection_set_exit_on_close(c, FALSE);
    // Ownership moves to Conn before the first call, so a failing OpenSession still closes the
    // connection on return.
    std::unique_ptr<Conn> conn(new Conn(c));
    if (session) {
      auto r = conn->call(kPath, kService, "OpenSession",
                          g_variant_new("(sv)", "plain", g_variant_new_string("")), "(vo)");
      if (!r) return fail(r.error());
      const char* path = nullptr;
      GVariant* out = nullptr;
      // The "&o" path points into the reply and must be copied before the reply is released; "v"
      // hands over a reference of its own, which is dropped separately.
      g_variant_get(*r, "(v&o)", &out, &path);
      conn->session_ = path;
      g_variant_unref(out);
      g_variant_unref(*r);
    }
    return conn;
  }
  ~Conn() {
    g_dbus_connection_close_sync(c_, nullptr, nullptr);
    g_object_unref(c_);
  }

  // Calls a method of the keyring; the reply is the caller's.
  Result<GVariant*> call(const std::string& path, const char* iface, const char* method,
                         GVariant* args, const char* replyType, const char* dest = kBus) {
    GError* e = nullptr;
    // A floating args is consumed here. With a replyType, a reply of another shape becomes an
    // error, so callers can unpack with a fixed format string.
    GVariant* r = g_dbus_connection_call_sync(c_, dest, path.c_str(), iface, method, args,
                                              replyType ? G_VARIANT_TYPE(replyType) : nullptr,
                                              G_DBUS_CALL_FLAGS_NONE, kTimeoutMs, nullptr, &e);
    if (!r) return fail(takeError(e, method));
    return r;
  }

  // A secret struct (oayays) for this connection's plain session.
  GVariant* secret(std::string_view bytes) {
    // The explicit length keeps NUL bytes inside the secret. The parameters array stays empty
    // because a plain session encrypts nothing.
    GVariant* value = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, bytes.data(), bytes.size(), 1);
    GVariant* params = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, nullptr, 0, 1);
    return g_variant_new("(o@ay@ays)", session_.c_str(), params, value, "text/plain");
  }

  Status createItem(const std::string& collection, std::string_view service,
                    std::string_view account, std::string_view secretBytes,
                    std::string_view label) {
    GVariantBuilder props;
    g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&props, "{sv}", "org.freedesktop.Secret.Item.Label",
                          g_variant_new_string(std::string(label).c_str()));
    g_variant_builder_add(&props, "{sv}", "org.freedesktop.Secret.Item.Attributes",
                          attributes(service, account));
    // Passing the builder's address for a{sv} also finishes it, so props needs no cleanup
    // afterwards. The final TRUE asks for an item with the same attributes to be replaced.
    auto r = call(collection, kCollection, "CreateItem",
                  g_variant_new("(a{sv}@(oayays)b)", &props, secret(secretBytes), TRUE), "(oo)");
    if (!r) return fail(r.error());
    const char* prompt = nullptr;
    g_variant_get(*r, "(&o&o)", nullptr, &prompt);
    // Copied before the unref, since prompt borrows from the reply. The path "/" means that no
    // prompt is needed; any other counts as failure, because nobody would answer it.
    std::string p = prompt;
    g_variant_unref(*r);
    if (p != "/") return fail("CreateItem asked for a prompt");
    return {};
  }

  GDBusConnection* raw() { return c_; }
  const std::string& session() const { return session_; }

 private:
  explicit Conn(GDBusConnection* c) : c_(c) {}
  GDBusConnection* c_;
  std::string session_;
};

// Works in two passes: first collects the paths from both result lists, then queries each item.
// One failing query fails the whole search instead of returning a partial list.
Result<std::vector<Item>> FindItems(std::string_view service, std::string_view account) {
  auto conn = Conn::Open();
  if (!conn) return fail(conn.error());
  Conn& c = **conn;
  auto r = c.call(kPath, kService, "SearchItems",
                  g_variant_new("(@a{ss})", attributes(service, account)), "(aoao)");
  if (!r) return fail(r.error());
  GVariantIter* unlocked = nullptr;
  GVariantIter* locked = nullptr;
  g_variant_get(*r, "(aoao)", &unlocked, &locked);
  std::vector<Item> items;
  const char* path = nullptr;
  while (g_variant_iter_loop(unlocked, "&o", &path)) items.push_back({path, "", false, ""});
  while (g_variant_iter_loop(locked, "&o", &path)) items.push_back({path, "", true, ""});
  // The paths were copied into the items by now, so iterators and reply can go.
  g_variant_iter_free(unlocked);
  g_variant_iter_free(locked);
  g_variant_unref(*r);

  for (Item& it : items) {
    auto l = c.call(it.path, "org.freedesktop.DBus.Properties", "Get",
                    g_variant_new("(ss)", kItem, "Label"), "(v)");
    if (!l) return fail(l.error());
    GVariant* v = nullptr;
    g_variant_get(*l, "(v)", &v);
    it.label = g_variant_get_string(v, nullptr);
    g_variant_unref(v);
    g_variant_unref(*l);
    // A locked item still gives its label, but its secret cannot be read, so that field stays
    // empty.
    if (it.locked) continue;
    auto g = c.call(it.path, kItem, "GetSecret", g_variant_new("(o)", c.session().c_str()),
                    "((oayays))");
    if (!g) return fail(g.error());
    GVariant* value = nullptr;
    g_variant_get(*g, "((&o@ay@ay&s))", nullptr, nullptr, &value, nullptr);
    gsize n = 0;
    const void* bytes = g_variant_get_fixed_array(value, &n, 1);
    // Assigned by length, so that a test can compare secrets with embedded NUL bytes exactly.
    it.secret.assign(static_cast<const char*>(bytes), n);
    g_variant_unref(value);
    g_variant_unref(*g);
  }
  return items;
}

Status StoreBytes(std::string_view service, std::string_view account, std::string_view secret,
                  std::string_view label) {
  auto conn = Conn::Open();
  if (!conn) return fail(conn.error());
  Conn& c = **conn;
  auto r = c.call(kPath, kService, "ReadAlias", g_variant_new("(s)", "default"), "(o)");
  if (!r) return fail(r.error());
  const char* path = nullptr;
  g_variant_get(*r, "(&o)", &path);
  std::string collection = path;
  g_variant_unref(*r);
  // ReadAlias answers "/" when the alias points to no collection.
  if (collection == "/") return fail("no default collection");
  return c.createItem(collection, service, account, secret, label);
}

namespace {
const char* const kMaster = "vesk-test-master";
// Combined with the process id, it keeps names apart within one process and between test processes
// running side by side.
std::atomic<int> counter{0};
}  // namespace

// The item has to go in before the collection is locked. Once path_ is set, any later failure
// destroys lc, which unlocks and deletes the half-built collection; before that the destructor has
// nothing to remove.
Result<std::unique_ptr<LockedCollection>> LockedCollection::Create(std::string_view service,
                                                                   std::string_view account,
                                                                   std::string_view secret) {
  auto conn = Conn::Open();
  if (!conn) return fail(conn.error());
  std::unique_ptr<LockedCollection> lc(new LockedCollection());
  lc->conn_ = std::move(*conn);
  Conn& c = *lc->conn_;

  std::string label = "vesk test " + std::to_string(getpid()) + "-" + std::to_string(counter++);
  GVariantBuilder props;
  g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&props, "{sv}", "org.freedesktop.Secret.Collection.Label",
                        g_variant_new_string(label.c_str()));
  auto r = c.call(kPath, kInternal, "CreateWithMasterPassword",
                  g_variant_new("(a{sv}@(oayays))", &props, c.secret(kMaster)), "(o)");
  if (!r) return fail(r.error());
  const char* path = nullptr;
  g_variant_get(*r, "(&o)", &path);
  lc->path_ = path;
  g_variant_unref(*r);

  if (auto st = c.createItem(lc->path_, service, account, secret, "locked test item"); !st)
    return fail(st.error());

  const char* paths[] = {lc->path_.c_str()};
  auto l = c.call(kPath, kService, "Lock", g_variant_new("(@ao)", g_variant_new_objv(paths, 1)),
                  "(aoo)");
  if (!l) return fail(l.error());
  const char* prompt = nullptr;
  g_variant_get(*l, "(@ao&o)", nullptr, &prompt);
  std::string p = prompt;
  g_variant_unref(*l);
  if (p != "/") return fail("Lock asked for a prompt");
  return lc;
}

// Unlocks before deleting, over the connection that made the collection. Errors are dropped, and
// the delete is attempted even when the unlock fails.
LockedCollection::~LockedCollection() {
  if (!conn_ || path_.empty()) return;
  Conn& c = *conn_;
  if (auto r = c.call(kPath, kInternal, "UnlockWithMasterPassword",
                      g_variant_new("(o@(oayays))", path_.c_str(), c.secret(kMaster)), nullptr))
    g_variant_unref(*r);
  if (auto r = c.call(path_, kCollection, "Delete", nullptr, "(o)")) g_variant_unref(*r);
}

namespace {
// GDBus checks incoming calls against this description, so a method that should hang has to be
// declared here with its exact signature.
const char* const kWedgedXml =
    "<node><interface name='org.freedesktop.Secret.Service'>"
    "<method name='OpenSession'><arg type='s' direction='in'/><arg type='v' direction='in'/>"
    "<arg type='v' direction='out'/><arg type='o' direction='out'/></method>"
    "<method name='SearchItems'><arg type='a{ss}' direction='in'/>"
    "<arg type='ao' direction='out'/><arg type='ao' direction='out'/></method>"
    "</interface></node>";

// Leaves the invocation uncompleted, so the caller would get no reply even if the handler ran.
void neverAnswer(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                 GVariant*, GDBusMethodInvocation*, gpointer) {}
}  // namespace

Result<std::unique_ptr<WedgedService>> WedgedService::Start() {
  auto conn = Conn::Open(false);
  if (!conn) return fail(conn.error());
  std::unique_ptr<WedgedService> w(new WedgedService());
  w->conn_ = std::move(*conn);
  // The letter before the process id is needed because no part of a bus name may start with a
  // digit: process 1234 with counter 0 gives "org.vesk.test.Wedged.p1234n0".
  w->name_ = "org.vesk.test.Wedged.p" + std::to_string(getpid()) + "n" + std::to_string(counter++);

  auto r =
      w->conn_->call("/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
                     g_variant_new("(su)", w->name_.c_str(), 4u), "(u)", "org.freedesktop.DBus");
  if (!r) return fail(r.error());
  guint32 reply = 0;
  g_variant_get(*r, "(u)", &reply);
  g_variant_unref(*r);
  // Reply 1 means this connection now owns the name; otherwise calls to it would not arrive here.
  if (reply != 1) return fail("RequestName: not the primary owner");

  GError* e = nullptr;
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kWedgedXml, &e);
  if (!node) return fail(takeError(e, "introspection data"));
  static const GDBusInterfaceVTable vtable = {neverAnswer, nullptr, nullptr, {}};
  // Calls are dispatched to the thread-default context at registration: one
  // that nobody iterates, so every call waits for ever.
  GMainContext* ctx = g_main_context_new();
  // Stored at once, so that the destructor releases the context if registration fails.
  w->context_ = ctx;
  g_main_context_push_thread_default(ctx);
  w->registration_ = g_dbus_connection_register_object(w->conn_->raw(), kPath, node->interfaces[0],
                                                       &vtable, nullptr, nullptr, &e);
  // Popped straight after registering, so that only this object is tied to the idle context and
  // the thread's other work keeps its usual one.
  g_main_context_pop_thread_default(ctx);
  g_dbus_node_info_unref(node);
  if (!w->registration_) return fail(takeError(e, "register object"));
  return w;
}

// Unregisters while the connection still exists, then closes it explicitly, which also gives up
// the bus name. The context goes last; left to the member's own destruction, the connection would
// outlive this reference to it.
WedgedService::~WedgedService() {
  if (conn_ && registration_) g_dbus_connection_unregister_object(conn_->raw(), registration_);
  conn_.reset();
  if (context_) g_main_context_unref(static_cast<GMainContext*>(context_));
}

}  // namespace vesk::secret::testing
