// The native layer of the password store on Linux: the Secret Service
// (gnome-keyring, or any other implementation of org.freedesktop.secrets)
// through libsecret.
//
// Items carry the string attributes "service" and "account"; an item is
// found by that pair alone (the schema name plays no part), so items made by
// other tools such as secret-tool are found too. The status of a failure is
// the GError's code, and vesk_kc_message gives that error's text on the
// thread that saw it; "no matching item" is VESK_KC_NOT_FOUND (-25300).
//
// This file is the module vesk-vpn-gui-secret.so, loaded by the store on
// first use (keychain_loader_linux.cpp), so that a client that never touches
// the password store, and the root supervisor, never map libsecret or GLib.
//
// Every call is bounded in time. Its work runs on a short-lived thread of its
// own, on a private connection to the session bus and with a GMainContext of
// its own, so no GLib main loop is needed and calls from several threads
// share nothing. The calling thread waits at most the call timeout, then
// cancels the work through its GCancellable and waits a short grace; work
// that still has not ended (a daemon that accepted the connection and never
// answers "Hello", which GLib does not cancel before its own 25-second
// timeout) is left to finish on its own and the caller gets a timeout
// failure. Such a thread is kept in a list and joined by a later call or by
// shutdown; none is ever detached. A wedged keyring therefore never holds an
// HTTP request for longer than a few seconds.
//
// Calls use private connections to the session bus, never g_bus_get's shared
// one, which exits the process when the bus closes. Opening one, with the
// service's proxy and the session secrets travel in (a Diffie-Hellman
// exchange on both sides), costs several milliseconds of work, most of it
// in the daemons: a call that ended well leaves its connection for the next
// call to the same bus, which then only searches and reads. The address is
// still read from DBUS_SESSION_BUS_ADDRESS for each call (never
// autolaunched): a kept connection serves only a call to the same address
// and bus name, and a call that fails on one (a restarted daemon, a bus that
// went away) is made once more on a new connection. No item or secret is
// ever kept.
//
// A search that does not unlock still finds items of locked collections;
// they are reported as a failure ("the keyring is locked"), never as "not
// found", and nothing ever asks to unlock (no prompt).
#include <gio/gio.h>
// For the *_dbus_path functions: the create path below avoids a
// SecretCollection proxy, whose handling of the ItemCreated signal keeps the
// connection alive after the call (a socket and a GMainContext per item).
#define SECRET_API_SUBJECT_TO_CHANGE 1
#include <libsecret/secret.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "base/secret.h"
#include "base/system.h"
#include "secret/keychain.h"
#include "secret/keychain_module.h"

// A SecretService on a connection of our own. libsecret's constructor
// always points the proxy at g_bus_get's shared session bus; this subclass
// turns it back to the connection it was given ("g-connection") before the
// proxy initialises. Items, collections and prompts follow the service's
// connection. The bus name stays libsecret's choice: org.freedesktop.secrets,
// or SECRET_SERVICE_BUS_NAME when set.
struct VeskSecretService {
  SecretService parent;
};
struct VeskSecretServiceClass {
  SecretServiceClass parent_class;
};
G_DEFINE_TYPE(VeskSecretService, vesk_secret_service, SECRET_TYPE_SERVICE)

static GObject* vesk_secret_service_constructor(GType type, guint n,
                                                GObjectConstructParam* params) {
  GObject* obj = G_OBJECT_CLASS(vesk_secret_service_parent_class)->constructor(type, n, params);
  // Nothing here reads the service's properties or listens to its signals,
  // so the proxy skips the round trips that would fetch and watch them.
  // The first method call still starts an activatable keyring that is not
  // running yet; only the start-up request at construction is left out.
  g_object_set(obj, "g-bus-type", G_BUS_TYPE_NONE, "g-flags",
               G_DBUS_PROXY_FLAGS_DO_NOT_LOAD_PROPERTIES | G_DBUS_PROXY_FLAGS_DO_NOT_CONNECT_SIGNALS |
                   G_DBUS_PROXY_FLAGS_DO_NOT_AUTO_START_AT_CONSTRUCTION,
               nullptr);
  return obj;
}

static void vesk_secret_service_class_init(VeskSecretServiceClass* klass) {
  G_OBJECT_CLASS(klass)->constructor = vesk_secret_service_constructor;
}

static void vesk_secret_service_init(VeskSecretService*) {}

namespace {

using namespace std::chrono_literals;

constexpr std::chrono::milliseconds kCallTimeout = 4000ms;
// After the timeout the work is cancelled; this long it may take to notice.
constexpr std::chrono::milliseconds kCancelGrace = 500ms;
constexpr std::chrono::milliseconds kPingTimeout = 1500ms;

std::atomic<long long> timeoutOverrideMs{0};

std::chrono::milliseconds callTimeout() {
  long long ms = timeoutOverrideMs.load();
  return ms > 0 ? std::chrono::milliseconds(ms) : kCallTimeout;
}

const char* const kLabel = "VESK VPN";
const char* const kServicePath = "/org/freedesktop/secrets";
const char* const kBusName = "org.freedesktop.secrets";

const SecretSchema& schema() {
  static const SecretSchema s = [] {
    SecretSchema v{};
    v.name = "org.vesk.vpn.Password";
    v.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
    v.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    v.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
    return v;
  }();
  return s;
}

// The failure seen last on this thread, for vesk_kc_message.
struct LastFailure {
  int32_t status = 0;
  std::string message;
};
thread_local LastFailure last;

// One call's inputs and outputs, shared between the caller and the thread
// that does the work; whichever lets go last frees it.
struct Job {
  std::string address;  // DBUS_SESSION_BUS_ADDRESS, read by the caller
  std::string busName;  // org.freedesktop.secrets unless SECRET_SERVICE_BUS_NAME says otherwise
  std::string service, account;
  char* password = nullptr;  // set: a copy, wiped when the job ends
  std::size_t passwordLen = 0;
  char* out = nullptr;  // get: the result, handed to the caller
  std::size_t outLen = 0;
  GCancellable* cancel = g_cancellable_new();

  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  int32_t status = 0;
  std::string message;

  Job() = default;
  Job(const Job&) = delete;
  Job& operator=(const Job&) = delete;
  ~Job() {
    if (password) {
      vesk::wipe(password, passwordLen);
      std::free(password);
    }
    if (out) {
      vesk::wipe(out, outLen);
      std::free(out);
    }
    g_object_unref(cancel);
  }

  int32_t fail(int32_t st, std::string msg) {
    message = std::move(msg);
    return st;
  }
};

std::shared_ptr<Job> newJob(const char* service, const char* account) {
  auto job = std::make_shared<Job>();
  if (const char* a = std::getenv("DBUS_SESSION_BUS_ADDRESS")) job->address = a;
  const char* name = std::getenv("SECRET_SERVICE_BUS_NAME");
  job->busName = name ? name : kBusName;  // as libsecret reads it
  if (service) job->service = service;
  if (account) job->account = account;
  return job;
}

// The status for a GError: its code, except that a code which would read as
// success or as "not found" becomes -1.
int32_t statusOf(const GError* e) {
  int32_t c = static_cast<int32_t>(e->code);
  return (c == 0 || c == VESK_KC_NOT_FOUND) ? -1 : c;
}

// Records a GError as the job's failure and frees it.
int32_t failWith(Job& j, GError* e, const char* context = nullptr) {
  if (!e) return j.fail(-1, "the keyring service failed without saying why");
  g_dbus_error_strip_remote_error(e);
  std::string msg = context ? std::string(context) + e->message : std::string(e->message);
  int32_t st = statusOf(e);
  g_error_free(e);
  return j.fail(st, std::move(msg));
}

int32_t failLocked(Job& j) { return j.fail(VESK_KC_LOCKED, "the keyring is locked"); }

// A private connection to one bus and the Secret Service proxy on it (with
// the secret session the proxy opens on first need).
struct Link {
  std::string address, busName;
  GDBusConnection* conn = nullptr;
  SecretService* service = nullptr;

  Link() = default;
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;
  ~Link() {
    if (service) g_object_unref(service);
    if (conn) g_object_unref(conn);
  }
};

// The one connection kept between calls. Never destroyed; shutdown lets
// its connection go.
struct KeptLink {
  std::mutex mu;
  std::unique_ptr<Link> link;

  static KeptLink& get() {
    static KeptLink* k = new KeptLink;
    return *k;
  }

  std::unique_ptr<Link> take(const std::string& address, const std::string& busName) {
    std::unique_ptr<Link> l;
    {
      std::lock_guard lock(mu);
      l = std::move(link);
    }
    if (l && l->address == address && l->busName == busName && !g_dbus_connection_is_closed(l->conn))
      return l;
    return nullptr;  // another bus's, or closed: let go here, outside the lock
  }

  void keep(std::unique_ptr<Link> l) {
    {
      std::lock_guard lock(mu);
      if (!link) {
        link = std::move(l);
        return;
      }
    }
    // One is kept already (calls ran side by side): this one goes.
  }

  void drop() {
    std::unique_ptr<Link> l;
    std::lock_guard lock(mu);
    l = std::move(link);
  }
};

// A connection to the session bus (kept from an earlier call, or new) and,
// when asked, a proxy of the Secret Service on it; kept for the next call
// when the work ended well, else released with the work.
class Bus {
 public:
  explicit Bus(Job& j) : j_(j) {}
  ~Bus() {
    g_list_free_full(items_, g_object_unref);
    items_ = nullptr;
  }
  Bus(const Bus&) = delete;
  Bus& operator=(const Bus&) = delete;

  // Takes the kept connection, when there is one for this bus.
  bool reuse() {
    link_ = KeptLink::get().take(j_.address, j_.busName);
    if (!link_) return false;
    conn_ = link_->conn;
    service_ = link_->service;
    return true;
  }

  // Leaves the connection for the next call.
  void keep() {
    if (!link_ || !service_) return;
    g_list_free_full(items_, g_object_unref);
    items_ = nullptr;
    KeptLink::get().keep(std::move(link_));
  }

  int32_t connect() {
    if (j_.address.empty())
      return j_.fail(G_IO_ERROR_NOT_CONNECTED,
                     "no session bus (DBUS_SESSION_BUS_ADDRESS is not set)");
    GError* e = nullptr;
    conn_ = g_dbus_connection_new_for_address_sync(
        j_.address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, j_.cancel, &e);
    if (!conn_) return failWith(j_, e, "cannot connect to the session bus: ");
    g_dbus_connection_set_exit_on_close(conn_, FALSE);
    link_ = std::make_unique<Link>();
    link_->address = j_.address;
    link_->busName = j_.busName;
    link_->conn = conn_;
    return 0;
  }

  int32_t open() {
    if (service_) return 0;
    if (int32_t st = connect()) return st;
    GError* e = nullptr;
    service_ = static_cast<SecretService*>(g_initable_new(vesk_secret_service_get_type(), j_.cancel,
                                                          &e, "g-connection", conn_, "flags",
                                                          SECRET_SERVICE_NONE, nullptr));
    if (!service_) return failWith(j_, e, "cannot reach the secret service: ");
    link_->service = service_;
    return 0;
  }

  // Every item with the job's service and account, unlocked ones first,
  // locked ones included; without unlocking anything.
  int32_t search() {
    GHashTable* attrs = g_hash_table_new(g_str_hash, g_str_equal);
    g_hash_table_insert(attrs, const_cast<char*>("service"), j_.service.data());
    g_hash_table_insert(attrs, const_cast<char*>("account"), j_.account.data());
    GError* e = nullptr;
    items_ =
        secret_service_search_sync(service_, &schema(), attrs, SECRET_SEARCH_ALL, j_.cancel, &e);
    g_hash_table_unref(attrs);
    if (e) return failWith(j_, e);
    for (GList* l = items_; l; l = l->next)
      if (secret_item_get_locked(SECRET_ITEM(l->data))) anyLocked_ = true;
    return 0;
  }

  // The "Locked" property of a collection, read directly.
  int32_t collectionLocked(const char* path, bool* locked) {
    GError* e = nullptr;
    GVariant* r = g_dbus_connection_call_sync(
        conn_, g_dbus_proxy_get_name(G_DBUS_PROXY(service_)), path,
        "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", "org.freedesktop.Secret.Collection", "Locked"), G_VARIANT_TYPE("(v)"),
        G_DBUS_CALL_FLAGS_NONE, -1, j_.cancel, &e);
    if (!r) return failWith(j_, e);
    GVariant* v = nullptr;
    g_variant_get(r, "(v)", &v);
    *locked = g_variant_is_of_type(v, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(v);
    g_variant_unref(v);
    g_variant_unref(r);
    return 0;
  }

  GDBusConnection* conn() { return conn_; }
  SecretService* service() { return service_; }
  GList* items() { return items_; }
  bool anyLocked() const { return anyLocked_; }

 private:
  Job& j_;
  std::unique_ptr<Link> link_;  // owns conn_ and service_
  GDBusConnection* conn_ = nullptr;
  SecretService* service_ = nullptr;
  GList* items_ = nullptr;
  bool anyLocked_ = false;
};

// Runs a call's work on the kept connection, or on a new one; once more on
// a new one when the kept connection fails it (the daemon restarted, the
// bus went away). What ended well, "not found" and "locked" included,
// leaves its connection for the next call.
//
// One call at a time talks to the keyring: gnome-keyring-daemon, answering
// several connections of one process at once, now and then loses an item
// just created or answers a search with "not implemented". A call that
// waited here past its caller's patience finds its work cancelled.
int32_t onBus(Job& j, int32_t (*body)(Job&, Bus&)) {
  static std::mutex oneAtATime;
  std::lock_guard turn(oneAtATime);
  if (g_cancellable_is_cancelled(j.cancel))
    return j.fail(G_IO_ERROR_CANCELLED, "the keyring call was cancelled");
  auto settled = [](int32_t st) { return st == 0 || st == VESK_KC_NOT_FOUND || st == VESK_KC_LOCKED; };
  {
    Bus bus(j);
    if (bus.reuse()) {
      int32_t st = body(j, bus);
      if (settled(st)) bus.keep();
      if (settled(st) || g_cancellable_is_cancelled(j.cancel)) return st;
      j.message.clear();
    }
  }
  Bus bus(j);
  if (int32_t st = bus.open()) return st;
  int32_t st = body(j, bus);
  if (settled(st)) bus.keep();
  return st;
}

bool validNames(Job& j) {
  if (!g_utf8_validate(j.service.c_str(), -1, nullptr) ||
      !g_utf8_validate(j.account.c_str(), -1, nullptr)) {
    j.fail(G_IO_ERROR_INVALID_ARGUMENT, "the user name is not valid UTF-8");
    return false;
  }
  return true;
}

int32_t setOn(Job& j, Bus& bus) {
  if (int32_t st = bus.search()) return st;
  // An item that cannot be read cannot be replaced either.
  if (bus.anyLocked()) return failLocked(j);

  SecretValue* value = secret_value_new(j.password, -1, "text/plain");
  std::unique_ptr<SecretValue, void (*)(gpointer)> hold(value, secret_value_unref);
  GError* e = nullptr;

  if (bus.items()) {
    // Replace the data only: the label and every other attribute stay.
    for (GList* l = bus.items(); l; l = l->next)
      if (!secret_item_set_secret_sync(SECRET_ITEM(l->data), value, j.cancel, &e))
        return failWith(j, e);
    return 0;
  }

  gchar* collection = secret_service_read_alias_dbus_path_sync(
      bus.service(), SECRET_COLLECTION_DEFAULT, j.cancel, &e);
  if (!collection) {
    if (e) return failWith(j, e);
    return j.fail(SECRET_ERROR_NO_SUCH_OBJECT, "the keyring has no default collection");
  }
  std::unique_ptr<gchar, void (*)(gpointer)> holdPath(collection, g_free);
  bool locked = false;
  if (int32_t st = bus.collectionLocked(collection, &locked)) return st;
  if (locked) return failLocked(j);

  GVariantBuilder attrs;
  g_variant_builder_init(&attrs, G_VARIANT_TYPE("a{ss}"));
  g_variant_builder_add(&attrs, "{ss}", "service", j.service.c_str());
  g_variant_builder_add(&attrs, "{ss}", "account", j.account.c_str());
  GHashTable* props = g_hash_table_new_full(g_str_hash, g_str_equal, nullptr,
                                            reinterpret_cast<GDestroyNotify>(g_variant_unref));
  g_hash_table_insert(props, const_cast<char*>("org.freedesktop.Secret.Item.Label"),
                      g_variant_ref_sink(g_variant_new_string(kLabel)));
  g_hash_table_insert(props, const_cast<char*>("org.freedesktop.Secret.Item.Attributes"),
                      g_variant_ref_sink(g_variant_builder_end(&attrs)));
  // REPLACE: should another call have created the same item in between,
  // the service replaces it instead of keeping two.
  gchar* item = secret_service_create_item_dbus_path_sync(bus.service(), collection, props, value,
                                                          SECRET_ITEM_CREATE_REPLACE, j.cancel, &e);
  g_hash_table_unref(props);
  if (!item) return failWith(j, e);
  g_free(item);
  return 0;
}

// The two first steps of a read, run side by side on the work thread's
// context: the search (by D-Bus path, so no proxy is made per item) and the
// session the secret will travel in.
struct GetStart {
  GCancellable* cancel;
  int pending = 2;
  gchar** unlocked = nullptr;
  gchar** locked = nullptr;
  GError* searchError = nullptr;
  GError* sessionError = nullptr;

  ~GetStart() {
    g_strfreev(unlocked);
    g_strfreev(locked);
    if (searchError) g_error_free(searchError);
    if (sessionError) g_error_free(sessionError);
  }

  static void searched(GObject* src, GAsyncResult* res, gpointer data) {
    auto* g = static_cast<GetStart*>(data);
    secret_service_search_for_dbus_paths_finish(SECRET_SERVICE(src), res, &g->unlocked, &g->locked,
                                                &g->searchError);
    --g->pending;
  }
  static void sessionOpened(GObject* src, GAsyncResult* res, gpointer data) {
    auto* g = static_cast<GetStart*>(data);
    secret_service_ensure_session_finish(SECRET_SERVICE(src), res, &g->sessionError);
    --g->pending;
  }
};

int32_t getOn(Job& j, Bus& bus) {
  GetStart g{j.cancel};
  GHashTable* attrs = g_hash_table_new(g_str_hash, g_str_equal);
  g_hash_table_insert(attrs, const_cast<char*>("service"), j.service.data());
  g_hash_table_insert(attrs, const_cast<char*>("account"), j.account.data());
  secret_service_search_for_dbus_paths(bus.service(), &schema(), attrs, j.cancel, GetStart::searched, &g);
  g_hash_table_unref(attrs);
  secret_service_ensure_session(bus.service(), j.cancel, GetStart::sessionOpened, &g);
  // Both callbacks come on this thread's own context; a cancelled job ends
  // them with an error, so this loop always ends.
  GMainContext* ctx = g_main_context_get_thread_default();
  while (g.pending > 0) g_main_context_iteration(ctx, TRUE);

  if (g.searchError) {
    GError* e = g.searchError;
    g.searchError = nullptr;
    return failWith(j, e);
  }
  // Unlocked items come first; a locked one is a failure, never "none".
  const char* path = g.unlocked && g.unlocked[0] ? g.unlocked[0] : nullptr;
  if (!path) return g.locked && g.locked[0] ? failLocked(j) : VESK_KC_NOT_FOUND;
  if (g.sessionError) {
    GError* e = g.sessionError;
    g.sessionError = nullptr;
    return failWith(j, e);
  }

  GError* e = nullptr;
  SecretValue* value = secret_service_get_secret_for_dbus_path_sync(bus.service(), path, j.cancel, &e);
  if (e) return failWith(j, e);
  if (!value) return failLocked(j);  // locked again in between
  gsize n = 0;
  const gchar* bytes = secret_value_get(value, &n);
  j.out = static_cast<char*>(std::malloc(n + 1));
  if (!j.out) {
    secret_value_unref(value);
    return j.fail(G_IO_ERROR_NO_SPACE, "out of memory");
  }
  if (n) std::memcpy(j.out, bytes, n);
  j.out[n] = '\0';
  j.outLen = n;
  secret_value_unref(value);  // its memory is wiped by libsecret
  return 0;
}

int32_t deleteOn(Job& j, Bus& bus) {
  if (int32_t st = bus.search()) return st;
  if (bus.anyLocked()) return failLocked(j);
  if (!bus.items()) return VESK_KC_NOT_FOUND;
  GError* e = nullptr;
  for (GList* l = bus.items(); l; l = l->next)
    if (!secret_item_delete_sync(SECRET_ITEM(l->data), j.cancel, &e)) return failWith(j, e);
  return 0;
}

int32_t workSet(Job& j) {
  if (!validNames(j)) return G_IO_ERROR_INVALID_ARGUMENT;
  return onBus(j, setOn);
}

int32_t workGet(Job& j) {
  if (!validNames(j)) return G_IO_ERROR_INVALID_ARGUMENT;
  return onBus(j, getOn);
}

int32_t workDelete(Job& j) {
  if (!validNames(j)) return G_IO_ERROR_INVALID_ARGUMENT;
  return onBus(j, deleteOn);
}

int32_t workPing(Job& j) {
  Bus bus(j);
  if (int32_t st = bus.connect()) return st;
  GError* e = nullptr;
  GVariant* r = g_dbus_connection_call_sync(
      bus.conn(), j.busName.c_str(), kServicePath, "org.freedesktop.DBus.Peer", "Ping", nullptr,
      nullptr, G_DBUS_CALL_FLAGS_NONE, static_cast<gint>(kPingTimeout.count()), j.cancel, &e);
  if (!r) return failWith(j, e);
  g_variant_unref(r);
  return 0;
}

std::string timeoutText(std::chrono::milliseconds t) {
  if (t.count() % 1000 == 0) {
    long long s = t.count() / 1000;
    return std::to_string(s) + (s == 1 ? " second" : " seconds");
  }
  return std::to_string(t.count()) + " ms";
}

// The threads of calls whose caller stopped waiting, joined once their work
// has ended. Never destroyed: a thread still listed at exit must not end
// the process from a destructor.
struct Leftovers {
  std::mutex mu;
  std::list<std::pair<std::thread, std::shared_ptr<Job>>> list;

  static Leftovers& get() {
    static Leftovers* l = new Leftovers;
    return *l;
  }

  void add(std::thread t, std::shared_ptr<Job> job) {
    std::lock_guard lock(mu);
    list.emplace_back(std::move(t), std::move(job));
  }

  // Joins the threads whose work has ended; with all, cancels the rest and
  // waits for them too.
  void join(bool all) {
    std::list<std::pair<std::thread, std::shared_ptr<Job>>> ended;
    {
      std::lock_guard lock(mu);
      for (auto it = list.begin(); it != list.end();) {
        bool done;
        {
          std::lock_guard jl(it->second->mu);
          done = it->second->done;
        }
        if (done || all) {
          if (!done) g_cancellable_cancel(it->second->cancel);
          ended.splice(ended.end(), list, it++);
        } else {
          ++it;
        }
      }
    }
    for (auto& [t, job] : ended) t.join();
  }
};

// Runs the work on a thread of its own and waits for it at most `limit`
// (plus the grace after cancelling). The outcome is the work's status, with
// its failure text recorded for vesk_kc_message on this thread.
int32_t run(const std::shared_ptr<Job>& job, int32_t (*work)(Job&),
            std::chrono::milliseconds limit) {
  last = {};
  Leftovers::get().join(false);
  std::thread worker;
  try {
    worker = std::thread([job, work] {
      vesk::sys::nameThread("vesk-keyring");
      GMainContext* ctx = g_main_context_new();
      g_main_context_push_thread_default(ctx);
      int32_t st = work(*job);
      g_main_context_pop_thread_default(ctx);
      g_main_context_unref(ctx);
      std::lock_guard lock(job->mu);
      job->status = st;
      job->done = true;
      job->cv.notify_all();
    });
  } catch (const std::system_error&) {
    last = {-1, "cannot start a thread for the keyring call"};
    return last.status;
  }

  std::unique_lock lock(job->mu);
  bool timedOut = false;
  if (!job->cv.wait_for(lock, limit, [&] { return job->done; })) {
    timedOut = true;
    g_cancellable_cancel(job->cancel);
    job->cv.wait_for(lock, kCancelGrace, [&] { return job->done; });
  }
  const bool done = job->done;
  const int32_t status = job->status;
  const std::string message = job->message;
  lock.unlock();
  if (done)
    worker.join();
  else
    Leftovers::get().add(std::move(worker), job);
  // An answer that came in the grace still counts; a failure then is most
  // likely the cancellation itself.
  if (timedOut && (!done || (status != 0 && status != VESK_KC_NOT_FOUND))) {
    last = {G_IO_ERROR_TIMED_OUT,
            "the keyring service did not answer within " + timeoutText(limit)};
    return last.status;
  }
  if (status != 0 && status != VESK_KC_NOT_FOUND) last = {status, message};
  return status;
}

int32_t kcSet(const char* service, const char* account, const char* password) {
  auto job = newJob(service, account);
  std::size_t n = password ? std::strlen(password) : 0;
  job->password = static_cast<char*>(std::malloc(n + 1));
  if (!job->password) {
    last = {G_IO_ERROR_NO_SPACE, "out of memory"};
    return last.status;
  }
  if (n) std::memcpy(job->password, password, n);
  job->password[n] = '\0';
  job->passwordLen = n;
  return run(job, workSet, callTimeout());
}

int32_t kcGet(const char* service, const char* account, char** password) {
  auto job = newJob(service, account);
  int32_t st = run(job, workGet, callTimeout());
  if (st == 0) {
    std::lock_guard lock(job->mu);
    if (password) {
      *password = job->out;
      job->out = nullptr;
    }
  }
  return st;
}

int32_t kcDelete(const char* service, const char* account) {
  auto job = newJob(service, account);
  return run(job, workDelete, callTimeout());
}

char* kcMessage(int32_t status) {
  if (status == 0 || last.status != status || last.message.empty()) return nullptr;
  return strdup(last.message.c_str());
}

int kcAvailable() {
  auto job = newJob(nullptr, nullptr);
  if (job->address.empty()) return 0;
  return run(job, workPing, kPingTimeout + 500ms) == 0 ? 1 : 0;
}

void kcSetTimeout(long long ms) { timeoutOverrideMs.store(ms); }

void kcShutdown() {
  Leftovers::get().join(true);
  KeptLink::get().drop();
}

}  // namespace

extern "C" __attribute__((visibility("default"))) const vesk_kc_module* vesk_kc_module_table(void) {
  static const vesk_kc_module table = {{kcSet, kcGet, kcDelete, kcMessage}, kcAvailable, kcSetTimeout, kcShutdown};
  return &table;
}
