// The per-user secret store: sealing round trips, refusal of anything not
// sealed with this user's key, the key file's modes and its one-time creation
// when several creators race.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/secret_store.h"
#include "test_files.h"

namespace {

using tvm::platform::SecretStore;

// Each secret is sealed twice so that the two outputs can be compared. The texts cover an empty
// string, an embedded NUL byte, multi-byte UTF-8 and a 5000-byte run, so no length or byte value
// is special to the store.
TEST(SecretStore, RoundTripsAnyTextWithAFreshNonceEachTime) {
  tvm::test_util::TempDir tmp("tvm-secret");
  SecretStore store(tmp.path() / "keys");
  // std::string("a\0b", 3) keeps the NUL byte only because the length is given. Without the 3,
  // construction would stop at the NUL and give "a".
  for (const std::string& secret : {std::string("s3nh@"), std::string(""), std::string("a\0b", 3),
                                    std::string("Operação \xE2\x80\xA2 ✓"), std::string(5000, 'x')}) {
    auto a = store.protect(secret);
    auto b = store.protect(secret);
    ASSERT_TRUE(a.ok()) << a.error();
    ASSERT_TRUE(b.ok()) << b.error();
    // This holds even for the empty secret, whose two 29-byte outputs differ only in nonce and
    // tag.
    EXPECT_NE(*a, *b) << "the nonce must differ between seals";
    // A sealed text is laid out as 1 version byte, 12 nonce bytes, ciphertext of the secret's own
    // length, and a 16-byte tag. For "s3nh@" that is 1 + 12 + 5 + 16 = 34 bytes.
    EXPECT_EQ(a->size(), 1 + 12 + secret.size() + 16);
    EXPECT_EQ((*a)[0], '\x01');
    // The empty secret needs this guard because find("") returns 0, not npos. A secret of one to
    // three bytes could also appear by chance among the random nonce and tag bytes.
    if (secret.size() >= 4) {
      EXPECT_EQ(a->find(secret), std::string::npos);
    }
    auto back = store.unprotect(*a);
    ASSERT_TRUE(back.ok()) << back.error();
    EXPECT_EQ(*back, secret);
  }
  // Another store over the same folder reads the key from disk.
  SecretStore again(tmp.path() / "keys");
  // By this point `store` has already sealed in the loop, so the key file exists. The separately
  // constructed `again` can only succeed by reading that file.
  auto sealed = store.protect("mesma chave");
  ASSERT_TRUE(sealed.ok());
  auto back = again.unprotect(*sealed);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(*back, "mesma chave");
}

TEST(SecretStore, RefusesAnotherKeyAndEveryAlteredByte) {
  tvm::test_util::TempDir tmp("tvm-secret");
  SecretStore store(tmp.path() / "a");
  SecretStore other(tmp.path() / "b");
  // Without this seal `other` would have no key file yet, and the failure below could come from
  // the missing key rather than from a different key.
  ASSERT_TRUE(other.protect("x").ok());  // gives `other` a key of its own
  auto sealed = store.protect("segredo da sala");
  ASSERT_TRUE(sealed.ok());

  auto wrong_key = other.unprotect(*sealed);
  ASSERT_FALSE(wrong_key.ok());
  // Error text must never echo the plaintext back.
  EXPECT_EQ(wrong_key.error().find("segredo da sala"), std::string::npos);

  struct Alteration {
    const char* what;
    std::size_t at;
  };
  // The secret "segredo da sala" is 15 bytes, so n = 1 + 12 + 15 + 16 = 44. Offset 5 lies inside
  // the nonce (1..12), 13 is the first ciphertext byte, and the tag spans 28..43.
  const std::size_t n = sealed->size();
  for (const Alteration& a : {Alteration{"version", 0}, Alteration{"nonce", 5}, Alteration{"ciphertext", 13},
                              Alteration{"tag first byte", n - 16}, Alteration{"tag last byte", n - 1}}) {
    std::string bad = *sealed;
    // Flipping only the lowest bit is the smallest change possible. Each region must still be
    // caught by the version check or the tag.
    bad[a.at] = static_cast<char>(bad[a.at] ^ 0x01);
    EXPECT_FALSE(store.unprotect(bad).ok()) << a.what;
  }
  EXPECT_FALSE(store.unprotect(sealed->substr(0, n - 1)).ok()) << "truncated tag";
  // This input is 28 bytes starting with the version byte 0x01. The smallest real sealed text, for
  // an empty secret, is 1 + 12 + 0 + 16 = 29 bytes.
  EXPECT_FALSE(store.unprotect(std::string(28, '\x01')).ok()) << "empty secret with a zero tag";
  EXPECT_FALSE(store.unprotect("").ok());
  EXPECT_FALSE(store.unprotect(*sealed + "x").ok()) << "extra byte";
}

TEST(SecretStore, CreatesThePrivateFolderAndKeyOnlyWhenSealing) {
  tvm::test_util::TempDir tmp("tvm-secret");
  const std::filesystem::path dir = tmp.path() / "config" / "tarvo-vondra-monitor";
  SecretStore store(dir);

  // Nothing sealed can exist without a key, so reading must not create one.
  EXPECT_FALSE(store.unprotect(std::string(40, '\x01')).ok());
  // Neither the configuration folder nor its parent was created by the failed read.
  EXPECT_FALSE(std::filesystem::exists(dir));

  const mode_t old_mask = ::umask(0);  // the modes must not depend on the umask
  auto sealed = store.protect("x");
  ::umask(old_mask);
  ASSERT_TRUE(sealed.ok()) << sealed.error();
  // The folder must be owner-only (0700) and the key owner read/write only (0600), even though
  // umask(0) would otherwise have allowed wider modes.
  EXPECT_EQ(tvm::test_util::mode_of(dir), 0700u);
  EXPECT_EQ(tvm::test_util::mode_of(store.key_path()), 0600u);
  // The key is exactly 32 raw bytes. The test further down relies on any other size being refused.
  EXPECT_EQ(std::filesystem::file_size(store.key_path()), 32u);
  // Only the key is left in the folder (no temporary file).
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), std::filesystem::directory_iterator()),
            1);
}

TEST(SecretStore, AnUnusableKeyIsAnErrorWithoutTheSecret) {
  tvm::test_util::TempDir tmp("tvm-secret");
  // The folder's place is taken by a file.
  std::filesystem::path blocked = tmp.path() / "blocked";
  {
    // This creates an empty regular file where the store expects a directory, so creating the
    // folder has to fail.
    std::FILE* f = std::fopen(blocked.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
  }
  SecretStore store(blocked);
  auto r = store.protect("senha-secreta");
  ASSERT_FALSE(r.ok());
  // The failure must be reported without the secret appearing in the message.
  EXPECT_EQ(r.error().find("senha-secreta"), std::string::npos);

  // A key file of the wrong size is refused, not replaced.
  std::filesystem::create_directories(tmp.path() / "short");
  {
    // This writes a 5-byte key file, the wrong size for a key.
    std::FILE* f = std::fopen((tmp.path() / "short" / "secret.key").c_str(), "w");
    std::fputs("curta", f);
    std::fclose(f);
  }
  SecretStore short_key(tmp.path() / "short");
  EXPECT_FALSE(short_key.protect("x").ok());
  // The file still being 5 bytes shows the store left the bad key in place instead of overwriting
  // it.
  EXPECT_EQ(std::filesystem::file_size(tmp.path() / "short" / "secret.key"), 5u);
}

// Ten rounds give the race several chances to interleave differently. Every round starts from an
// empty temporary folder.
TEST(SecretStore, RacingCreatorsAllEndWithTheWinnersKey) {
  for (int round = 0; round < 10; ++round) {
    tvm::test_util::TempDir tmp("tvm-secret");
    constexpr int kCreators = 8;
    std::vector<std::unique_ptr<SecretStore>> stores;
    stores.reserve(kCreators);
    // Each thread gets its own SecretStore object over the same folder. The creators therefore
    // meet only through the file system.
    for (int i = 0; i < kCreators; ++i) stores.push_back(std::make_unique<SecretStore>(tmp.path() / "k"));
    // One slot per thread, written only at index i, so the threads need no lock. A failed seal
    // leaves its slot empty.
    std::vector<std::optional<std::string>> sealed(kCreators);
    std::vector<std::thread> threads;
    threads.reserve(kCreators);
    for (int i = 0; i < kCreators; ++i) {
      threads.emplace_back([&, i] {
        auto r = stores[i]->protect("corrida " + std::to_string(i));
        if (r.ok()) sealed[i] = *r;
      });
    }
    // All threads are joined before `sealed` is read, so every write is visible.
    for (auto& t : threads) t.join();

    // A store that starts now knows only the key on disk: every seal must open.
    SecretStore reader(tmp.path() / "k");
    // If two creators had each kept their own freshly made key, at least one of these opens would
    // fail against the single file on disk.
    for (int i = 0; i < kCreators; ++i) {
      ASSERT_TRUE(sealed[i].has_value()) << "creator " << i << " failed";
      auto back = reader.unprotect(*sealed[i]);
      ASSERT_TRUE(back.ok()) << "round " << round << " creator " << i << ": " << back.error();
      EXPECT_EQ(*back, "corrida " + std::to_string(i));
    }
  }
}

// Env restores HOME and XDG_CONFIG_HOME when the test ends, so the changes below do not leak into
// other tests.
TEST(SecretStore, DefaultFolderFollowsXdgConfigHome) {
  struct Env {
    const char* name;
    std::optional<std::string> saved;
    explicit Env(const char* n) : name(n) {
      // An unset variable leaves `saved` empty, and the destructor then unsets it again rather
      // than setting an empty value.
      if (const char* v = std::getenv(n)) saved = v;
    }
    ~Env() {
      if (saved)
        ::setenv(name, saved->c_str(), 1);
      else
        ::unsetenv(name);
    }
  } xdg("XDG_CONFIG_HOME"), home("HOME");

  ::setenv("HOME", "/home/operador", 1);
  ::setenv("XDG_CONFIG_HOME", "/srv/conf", 1);
  EXPECT_EQ(tvm::platform::default_secret_key_dir(), "/srv/conf/tarvo-vondra-monitor");
  ::setenv("XDG_CONFIG_HOME", "relativo", 1);  // not absolute: ignored
  // A relative XDG_CONFIG_HOME is ignored, giving the same HOME/.config fallback as when the
  // variable is unset below.
  EXPECT_EQ(tvm::platform::default_secret_key_dir(), "/home/operador/.config/tarvo-vondra-monitor");
  ::unsetenv("XDG_CONFIG_HOME");
  EXPECT_EQ(tvm::platform::default_secret_key_dir(), "/home/operador/.config/tarvo-vondra-monitor");
}

}  // namespace
