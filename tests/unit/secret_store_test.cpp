// The store logic against a fake native layer: status mapping,
// messages, native copies and their wiping.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "secret/keychain.h"
#include "secret/store.h"

namespace {

using vesk::secret::ErrNotStored;

// What the fake answers and what it saw. Function pointers cannot capture,
// so the fake keeps one global record, reset by the fixture.
struct Fake {
  // Handed back unchanged by all three calls, so one assignment makes any of them fail.
  int32_t status = 0;                       // the answer of set, get and del
  std::optional<std::string> data;          // get: the bytes handed back (NULs allowed)
  std::map<int32_t, std::string> messages;  // message: absent means none

  // The order of native calls, by which tests show that no message was asked for.
  std::vector<std::string> calls;
  std::string service, account, password;
  // The address of the store's own buffer. It dangles once released, so afterwards it is only
  // compared, never read.
  const char* pwCopy = nullptr;
  // Set by the test before the call, as the fake receives a plain C string and cannot see bytes
  // after a NUL. Left at 0, the wipe check passes without looking at a byte.
  std::size_t pwSize = 0;  // the size the store's copy must be wiped over
  std::set<void*> live;    // allocations not yet released
  std::vector<void*> released;
  bool pwReleased = false, pwZeroAtRelease = false;
  char* returned = nullptr;
  std::size_t returnedLen = 0;
  bool returnedZeroAtRelease = false;
};
Fake fake;

// Records each buffer, so that a foreign release, a double release and a leak all show up.
void* fakeAlloc(std::size_t n) {
  void* p = std::malloc(n);
  fake.live.insert(p);
  return p;
}

bool allZero(const void* p, std::size_t n) {
  const unsigned char* b = static_cast<const unsigned char*>(p);
  for (std::size_t i = 0; i < n; ++i)
    if (b[i]) return false;
  return true;
}

// Looks at the buffer's content before freeing it, the last moment at which it may be read, and
// notes whether the two buffers that hold a password were already zeroed.
void fakeRelease(void* p) {
  // erase gives 1 only for a buffer still live, so a second release of the same one fails here.
  EXPECT_EQ(fake.live.erase(p), 1u) << "released something the layer did not hand out";
  if (p == fake.pwCopy) {
    fake.pwReleased = true;
    fake.pwZeroAtRelease = allZero(p, fake.pwSize);
  }
  if (p == fake.returned) fake.returnedZeroAtRelease = allZero(p, fake.returnedLen);
  fake.released.push_back(p);
  std::free(p);
}

int32_t fakeSet(const char* service, const char* account, const char* password) {
  fake.calls.push_back("set");
  fake.service = service;
  fake.account = account;
  // Copies up to the first NUL, which is all that a native layer taking a C string can see.
  fake.password = password;
  fake.pwCopy = password;
  return fake.status;
}

// Writes to out only on status 0 with data present; otherwise the caller's pointer stays as it
// was.
int32_t fakeGet(const char* service, const char* account, char** out) {
  fake.calls.push_back("get");
  fake.service = service;
  fake.account = account;
  if (fake.status == 0 && fake.data) {
    // The full length, embedded NULs included: for "ab\0cd" it is 5, and the buffer gets 6 bytes
    // with the terminator.
    fake.returnedLen = fake.data->size();
    fake.returned = static_cast<char*>(fakeAlloc(fake.returnedLen + 1));
    std::memcpy(fake.returned, fake.data->data(), fake.returnedLen);
    fake.returned[fake.returnedLen] = '\0';
    *out = fake.returned;
  }
  return fake.status;
}

int32_t fakeDel(const char* service, const char* account) {
  fake.calls.push_back("delete");
  fake.service = service;
  fake.account = account;
  return fake.status;
}

// Null stands for a status the platform has no text for. A text is allocated through fakeAlloc, so
// a store that forgot to release it is caught in TearDown.
char* fakeMessage(int32_t status) {
  fake.calls.push_back("message");
  auto it = fake.messages.find(status);
  if (it == fake.messages.end()) return nullptr;
  char* p = static_cast<char*>(fakeAlloc(it->second.size() + 1));
  std::memcpy(p, it->second.c_str(), it->second.size() + 1);
  return p;
}

const vesk::secret::Native kFake = {{fakeSet, fakeGet, fakeDel, fakeMessage}, fakeAlloc, fakeRelease};

// Puts the fake under the store for one test and checks at the end that each buffer handed out was
// released.
class SecretStore : public ::testing::Test {
 protected:
  void SetUp() override {
    // Cleared before the swap, so the fake starts without records of an earlier test.
    fake = Fake{};
    previous_ = vesk::secret::SwapNative(&kFake);
  }
  void TearDown() override {
    // The earlier layer goes back first, whatever the leak check then reports.
    vesk::secret::SwapNative(previous_);
    EXPECT_TRUE(fake.live.empty()) << fake.live.size() << " native buffer(s) never released";
  }
  const vesk::secret::Native* previous_ = nullptr;
};

TEST_F(SecretStore, SetPassesServiceAccountAndPasswordUnchanged) {
  auto r = vesk::secret::Set(" Mario.Rossi ", "s3cret pass");
  ASSERT_TRUE(r) << r.error().message();
  // Exactly one call: a success must not ask for a message.
  EXPECT_EQ(fake.calls, std::vector<std::string>{"set"});
  EXPECT_EQ(fake.service, "vesk-vpn");
  EXPECT_EQ(fake.account, " Mario.Rossi ");  // no trimming, no case folding
  EXPECT_EQ(fake.password, "s3cret pass");
}

TEST_F(SecretStore, SetReleasesCopiesInReverseOrderPasswordWipedFirst) {
  fake.pwSize = std::strlen("hunter2");
  ASSERT_TRUE(vesk::secret::Set("alice", "hunter2"));
  // The three copies are service, account and password; the password's must be the first to go.
  ASSERT_EQ(fake.released.size(), 3u);
  EXPECT_EQ(fake.released[0], static_cast<const void*>(fake.pwCopy));
  EXPECT_TRUE(fake.pwZeroAtRelease);
}

TEST_F(SecretStore, SetWipesThePasswordCopyOnFailureToo) {
  fake.status = -25308;
  fake.pwSize = std::strlen("hunter2");
  auto r = vesk::secret::Set("alice", "hunter2");
  ASSERT_FALSE(r);
  // Checked apart from the wipe, so a failure tells a buffer that was never released from one
  // released with its content.
  EXPECT_TRUE(fake.pwReleased);
  EXPECT_TRUE(fake.pwZeroAtRelease);
}

TEST_F(SecretStore, SetStoresUpToTheFirstNulAndWipesTheWholeCopy) {
  const std::string pw("ab\0cd", 5);
  // All 5 bytes count. The native layer sees "ab", but a wipe that measured the copy with strlen
  // would clear 2 bytes and leave "cd" behind.
  fake.pwSize = pw.size();
  ASSERT_TRUE(vesk::secret::Set("alice", pw));
  EXPECT_EQ(fake.password, "ab");
  EXPECT_TRUE(fake.pwZeroAtRelease);
}

TEST_F(SecretStore, SetDoesNotRefuseAnEmptyPassword) {
  // An empty password is a value to store, not a missing one.
  ASSERT_TRUE(vesk::secret::Set("alice", ""));
  EXPECT_EQ(fake.password, "");
}

TEST_F(SecretStore, FailureMessages) {
  struct Case {
    const char* name;
    int32_t status;
    // nullopt means the platform gives no message, "" that it gives an empty one; both lead to the
    // short form without a colon.
    std::optional<std::string> platformMessage;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"with message", -25308, "User interaction is not allowed.",
       "keychain store failed: User interaction is not allowed. (OSStatus -25308)"},
      {"no message", -25293, std::nullopt, "keychain store failed (OSStatus -25293)"},
      {"empty message", 2, "", "keychain store failed (OSStatus 2)"},
      {"not found from the add", -25300, std::nullopt, "keychain store failed (OSStatus -25300)"},
      {"positive status", 24, "the keyring service did not answer within 4 seconds",
       "keychain store failed: the keyring service did not answer within 4 seconds (OSStatus 24)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Also drops the record of live buffers, so each row checks it at its end before the next
    // reset.
    fake = Fake{};
    fake.status = c.status;
    if (c.platformMessage) fake.messages[c.status] = *c.platformMessage;
    auto r = vesk::secret::Set("alice", "hunter2");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.want);
    // Holds for -25300 as well: "not found" has its special meaning for a lookup, not for a store.
    EXPECT_FALSE(r.error().is(ErrNotStored));
    // The error text may end up in logs or answers, so the password must not be part of it.
    EXPECT_EQ(r.error().message().find("hunter2"), std::string::npos);
    EXPECT_TRUE(fake.live.empty());
  }
}

TEST_F(SecretStore, DescribeBothForms) {
  fake.messages[-25299] = "The specified item already exists in the keychain.";
  EXPECT_EQ(vesk::secret::describe("delete", -25299).message(),
            "keychain delete failed: The specified item already exists in the keychain. (OSStatus "
            "-25299)");
  EXPECT_EQ(vesk::secret::describe("delete", -25244).message(),
            "keychain delete failed (OSStatus -25244)");
}

TEST_F(SecretStore, GetReturnsThePasswordAndReleasesTheWipedBuffer) {
  fake.data = "p4ss w0rd";
  auto r = vesk::secret::Get("bob");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, "p4ss w0rd");
  EXPECT_EQ(fake.service, "vesk-vpn");
  EXPECT_EQ(fake.account, "bob");
  // The 9 bytes the native layer returned must be zero before they go back to the allocator.
  EXPECT_TRUE(fake.returnedZeroAtRelease);
}

TEST_F(SecretStore, GetStopsAtTheFirstNul) {
  fake.data = std::string("ab\0cd", 5);
  auto r = vesk::secret::Get("bob");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "ab");
}

TEST_F(SecretStore, GetNotFoundIsErrNotStored) {
  fake.status = VESK_KC_NOT_FOUND;
  auto r = vesk::secret::Get("bob");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrNotStored));
  EXPECT_EQ(r.error().message(), "no stored password");
  // Not a failure: no platform message is asked for.
  EXPECT_EQ(fake.calls, std::vector<std::string>{"get"});
}

TEST_F(SecretStore, GetOtherFailuresAreNotErrNotStored) {
  fake.status = 2;
  fake.messages[2] = "the keyring is locked";
  auto r = vesk::secret::Get("bob");
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().is(ErrNotStored));
  // The error kind follows the status number, not the words: this text says "locked", yet the
  // message takes the general form with its number.
  EXPECT_EQ(r.error().message(), "keychain lookup failed: the keyring is locked (OSStatus 2)");
}

TEST_F(SecretStore, HasAndLocked) {
  struct Case {
    int32_t status;
    bool has, locked;
  };
  for (Case c : {Case{0, true, false}, Case{VESK_KC_NOT_FOUND, false, false}, Case{VESK_KC_LOCKED, false, true},
                 Case{24, false, false}}) {
    SCOPED_TRACE(c.status);
    fake.status = c.status;
    // Set for each row, but fakeGet hands it out only when the status is 0.
    fake.data = "x";
    EXPECT_EQ(vesk::secret::Has("bob"), c.has);
    EXPECT_EQ(vesk::secret::Locked("bob"), c.locked);
    auto r = vesk::secret::Get("bob");
    // !r comes first because error() may be read only from a failed result.
    EXPECT_EQ(!r && r.error().is(vesk::secret::ErrLocked), c.locked);
  }
}

TEST_F(SecretStore, Delete) {
  struct Case {
    int32_t status;
    std::string want;  // empty: success
  };
  const std::vector<Case> cases = {
      {0, ""},
      {VESK_KC_NOT_FOUND, ""},
      {-25244, "keychain delete failed (OSStatus -25244)"},
      {2, "keychain delete failed: the keyring is locked (OSStatus 2)"},
  };
  // Set once before the loop, as the rows change only the status.
  fake.messages[2] = "the keyring is locked";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    fake.status = c.status;
    auto r = vesk::secret::Delete("carol");
    EXPECT_EQ(fake.service, "vesk-vpn");
    EXPECT_EQ(fake.account, "carol");
    if (c.want.empty()) {
      // VESK_KC_NOT_FOUND lands here too: after a delete the item is gone, whether or not it was
      // there before.
      EXPECT_TRUE(r) << r.error().message();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.want);
    }
  }
}

TEST_F(SecretStore, ErrNotStoredIsOneComparableValue) {
  vesk::Error copy = ErrNotStored;
  EXPECT_TRUE(copy.is(ErrNotStored));
  // Wrapping adds text in front but keeps the identity, so callers can test for the reason at any
  // depth.
  EXPECT_TRUE(vesk::Error::wrap("load: ", copy).is(ErrNotStored));
  // The same words in a new error do not match: the comparison is by identity, not by text.
  EXPECT_FALSE(vesk::Error("no stored password").is(ErrNotStored));
}

TEST_F(SecretStore, SwapNativeRestoresThePlatformLayer) {
  // A null argument selects the platform layer, and the return value is the layer that was active
  // until now.
  const vesk::secret::Native* mine = vesk::secret::SwapNative(nullptr);
  EXPECT_EQ(mine, &kFake);
  // Puts the fake back, so that TearDown finds the state SetUp left; the value returned shows what
  // null had selected.
  const vesk::secret::Native* platform = vesk::secret::SwapNative(&kFake);
  EXPECT_EQ(platform, &vesk::secret::PlatformNative());
  EXPECT_EQ(platform->get, &vesk_kc_get);
}

}  // namespace
