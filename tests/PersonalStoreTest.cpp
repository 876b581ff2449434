/*
 * Tests the per-user personal certificate store: where its directory lies, which files listing
 * accepts as entries, how a PFX certificate installed for one run is written and cleaned up, how
 * import, unlocking and removal treat key files, and how the tool refuses a store or key that
 * others can touch. Entries are files named by thumbprint, a .der with an optional .key beside it.
 * The fixture builds a temporary PKI and applies its environment, so store calls made inside the
 * test process land in the temp directory. Several tests compare the exact directory listing,
 * which pins down every file name the store code writes.
 */
#include "certs/PersonalStore.h"
#include "certs/StoreKeyCodec.h"
#include "certs/StoreImport.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "base/ProcessStamp.h"
#include "certs/Certificate.h"
#include "tests/TestPki.h"

namespace tmrk {
namespace {

using test::CertSpec;
using test::FileMode;
using test::Issued;
using test::Pki;
using test::ScopedEnvironment;
using test::TempDir;

// Members are built in declaration order: dir, then pki inside it, then env, which applies pki's
// variables while the test runs so the store functions find the temporary store.
class PersonalStoreTest : public ::testing::Test {
 protected:
  TempDir dir;
  Pki pki{dir};
  ScopedEnvironment env{pki.env()};

  // Writes the pair as a PFX named after its common name and loads it back; if loading fails, the
  // test is marked failed and an empty Certificate is returned.
  Certificate LoadPfx(const Issued& issued) {
    const std::string password = "secret";
    Certificate certificate;
    EXPECT_TRUE(LoadFromFile(&certificate, pki.WritePfx(issued.commonName + ".pfx", issued),
                             &password));
    return certificate;
  }
};

// XDG_DATA_HOME counts only when it is absolute; an empty or relative value falls back to
// HOME/.local/share, and a trailing slash is not doubled, so "/d/data/" gives
// "/d/data/tmrksign/MY".
TEST(PersonalStoreDirectory, FollowsTheDataHome) {
  struct Case {
    const char* name;
    std::vector<std::string> env;
    std::string expected;
  };
  const Case cases[] = {
      {"data home", {"XDG_DATA_HOME=/d/data", "HOME=/h"}, "/d/data/tmrksign/MY"},
      {"trailing slash", {"XDG_DATA_HOME=/d/data/", "HOME=/h"}, "/d/data/tmrksign/MY"},
      {"empty data home", {"XDG_DATA_HOME=", "HOME=/h"}, "/h/.local/share/tmrksign/MY"},
      {"relative data home is ignored", {"XDG_DATA_HOME=rel", "HOME=/h"},
       "/h/.local/share/tmrksign/MY"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The variables are set only for this round, so one case cannot leak into the next.
    ScopedEnvironment env(c.env);
    EXPECT_EQ(PersonalStoreDirectory(), c.expected);
  }
}

TEST_F(PersonalStoreTest, ListsKeyedEntriesInNameOrder) {
  std::vector<Certificate> list;
  // A store directory that does not exist yet lists as success with no entries.
  ASSERT_TRUE(ListPersonalCertificates(&list));  // the store does not exist yet
  EXPECT_TRUE(list.empty());

  const Issued a = pki.Leaf("A"), b = pki.Leaf("B"), c = pki.Leaf("C");
  // AddStoreEntry's flag decides whether a .key file is written; b gets none, so it must not be
  // listed.
  const std::string ta = pki.AddStoreEntry(a, true);
  pki.AddStoreEntry(b, false);
  const std::string tc = pki.AddStoreEntry(c, true);
  // Things that are no entries: a temporary file, another name, a damaged entry.
  test::WriteFile(pki.storeDir() + "/.tmp-abc123", "partial");
  test::WriteFile(pki.storeDir() + "/notes.der", test::DerOf(a.cert.get()));
  test::WriteFile(pki.storeDir() + "/" + std::string(40, 'f') + ".der", "damaged");
  test::WriteFile(pki.storeDir() + "/" + std::string(40, 'f') + ".key", "damaged");

  ASSERT_TRUE(ListPersonalCertificates(&list));
  ASSERT_EQ(list.size(), 2u);
  // Entries come back sorted by thumbprint, so the expected order is whichever of ta and tc sorts
  // first.
  const std::vector<std::string> expected =
      ta < tc ? std::vector<std::string>{ta, tc} : std::vector<std::string>{tc, ta};
  for (size_t i = 0; i < list.size(); ++i) {
    EXPECT_EQ(test::ThumbprintOf(list[i].context->certificate.get()), expected[i]);
    EXPECT_EQ(list[i].context->keyFile, pki.storeDir() + "/" + expected[i] + ".key");
    // Listing only records the key file's path; no key is loaded and no store handle is attached
    // until UnlockStoreKey runs.
    EXPECT_FALSE(list[i].context->privateKey);
    EXPECT_FALSE(list[i].context->certStore);
  }
  // Appends, as callers may collect into one list.
  ASSERT_TRUE(ListPersonalCertificates(&list));
  EXPECT_EQ(list.size(), 4u);
}

TEST_F(PersonalStoreTest, UnreadableStoreFails) {
  // The parent is created so that only the MY path itself is wrong: a regular file there must fail
  // the listing, unlike a missing directory, and add nothing to the list.
  ASSERT_TRUE(std::filesystem::create_directories(dir.File("data") + "/tmrksign"));
  test::WriteFile(pki.storeDir(), "a file where the directory should be");
  std::vector<Certificate> list;
  EXPECT_FALSE(ListPersonalCertificates(&list));
  EXPECT_TRUE(list.empty());
}

// The install writes the DER and a run mark; when the Certificate is destroyed at the end of the
// scope, both go, so the store ends empty.
TEST_F(PersonalStoreTest, InstallAddsTheCertificateAloneForTheRun) {
  const Issued leaf = pki.Leaf("Install Me");
  const std::string thumbprint = test::ThumbprintOf(leaf.cert.get());
  {
    Certificate certificate = LoadPfx(leaf);
    ASSERT_TRUE(InstallInPersonalStore(&certificate));
    EXPECT_TRUE(certificate.installedInPersonalStore);
    // The run's mark beside it names this process, for a clean-up after a kill.
    EXPECT_EQ(test::FileNames(pki.storeDir()),
              (std::vector<std::string>{thumbprint + ".der",
                                        thumbprint + ".run-" + FormatProcessStamp(CurrentProcessStamp())}));
    // The store directory is created as 0700, owner only.
    EXPECT_EQ(FileMode(pki.storeDir()), 0700u);
    EXPECT_EQ(test::ReadFile(pki.storeDir() + "/" + thumbprint + ".der"),
              test::DerOf(leaf.cert.get()));
    ASSERT_TRUE(InstallInPersonalStore(&certificate));  // twice is once
    // Installed without a key file, so it is not offered for signing.
    std::vector<Certificate> list;
    ASSERT_TRUE(ListPersonalCertificates(&list));
    EXPECT_TRUE(list.empty());
  }
  EXPECT_TRUE(test::FileNames(pki.storeDir()).empty());
}

// Because a keyed entry with the same names already exists, the install succeeds without writing
// anything; installedInPersonalStore stays false, so destroying the Certificate removes nothing
// and the older entry survives.
TEST_F(PersonalStoreTest, InstallLeavesAnEarlierEntryOfTheSameNamesAlone) {
  CertSpec older;
  older.commonName = "Same Names";
  older.issuer = &pki.root();
  // Two days back in seconds gives the older certificate dates that differ from the current leaf.
  older.notBeforeOffset = -2 * 24 * 3600;
  const Issued old = pki.Issue(older);
  const Issued current = pki.Leaf("Same Names");  // other serial, key and dates
  const std::string oldThumbprint = pki.AddStoreEntry(old, true);
  const std::vector<std::string> before = test::FileNames(pki.storeDir());
  {
    Certificate certificate = LoadPfx(current);
    ASSERT_TRUE(InstallInPersonalStore(&certificate));
    EXPECT_FALSE(certificate.installedInPersonalStore);
    EXPECT_EQ(test::FileNames(pki.storeDir()), before);
  }
  EXPECT_EQ(test::FileNames(pki.storeDir()), before);
  EXPECT_EQ(before, (std::vector<std::string>{oldThumbprint + ".der", oldThumbprint + ".key"}));
}

// When an installed certificate is cleaned up, its .der and run mark go, but a .key file is never
// removed. This holds whether the key predates the run or was imported during it. In the twin
// case, the twin's .der is removed as well, since removal matches by names, yet its key stays.
TEST_F(PersonalStoreTest, InstallNeverTakesAKeyFileAlongWhenItLeaves) {
  const Issued leaf = pki.Leaf("Key Owner");
  CertSpec twinSpec;
  twinSpec.commonName = "Key Owner";
  twinSpec.issuer = &pki.root();
  const Issued twin = pki.Issue(twinSpec);
  struct Case {
    const char* name;
    const Issued* keyed;  // whose entry with key appears; its certificate goes at the end
    bool beforeTheRun;    // an orphan key file left before, or an import during the run
  };
  const Case cases[] = {
      {"key file left by an interrupted import", &leaf, true},
      {"same names imported while the run signs", &twin, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each round starts with no store at all.
    std::filesystem::remove_all(pki.storeDir());
    const std::string thumbprint = test::ThumbprintOf(c.keyed->cert.get());
    const std::string keyPath = pki.storeDir() + "/" + thumbprint + ".key";
    std::string key;
    if (c.beforeTheRun) {
      pki.AddStoreEntry(*c.keyed, true);
      key = test::ReadFile(keyPath);
      // Deleting the .der leaves an orphan key under the leaf's own thumbprint, the state an
      // interrupted import would leave.
      std::filesystem::remove(pki.storeDir() + "/" + thumbprint + ".der");
    }
    {
      Certificate certificate = LoadPfx(leaf);
      ASSERT_TRUE(InstallInPersonalStore(&certificate));
      ASSERT_TRUE(certificate.installedInPersonalStore);
      if (!c.beforeTheRun) {
        pki.AddStoreEntry(*c.keyed, true);
        key = test::ReadFile(keyPath);
      }
    }
    // Ensures the key bytes were captured, so the comparison below is not between two empty
    // strings.
    ASSERT_FALSE(key.empty());
    EXPECT_EQ(test::FileNames(pki.storeDir()), std::vector<std::string>{thumbprint + ".key"});
    EXPECT_EQ(test::ReadFile(keyPath), key);
  }
}

// Removal matches subject and issuer, not the thumbprint. Both Twin certificates issued by the
// root go, while the self-issued Twin and the unrelated entry stay.
TEST_F(PersonalStoreTest, RemoveTakesEveryEntryOfThatSubjectAndIssuer) {
  CertSpec twinSpec;
  twinSpec.commonName = "Twin";
  twinSpec.issuer = &pki.root();
  const Issued first = pki.Issue(twinSpec);
  const Issued second = pki.Issue(twinSpec);
  CertSpec otherIssuerSpec = twinSpec;
  otherIssuerSpec.issuer = nullptr;  // same subject, issued by itself
  const Issued otherIssuer = pki.Issue(otherIssuerSpec);
  const Issued unrelated = pki.Leaf("Unrelated");
  const std::string firstThumbprint = pki.AddStoreEntry(first, true);
  pki.AddStoreEntry(second, false);
  const std::string keep1 = pki.AddStoreEntry(otherIssuer, true);
  const std::string keep2 = pki.AddStoreEntry(unrelated, false);

  CertificateContext context;
  context.certificate = ShareCertificate(first.cert.get());
  EXPECT_TRUE(IsInStore(context));
  ASSERT_TRUE(RemoveFromStore(context));
  EXPECT_FALSE(IsInStore(context));
  std::vector<StoreEntry> entries;
  ASSERT_TRUE(ReadStoreEntries(&entries));
  ASSERT_EQ(entries.size(), 2u);
  for (const StoreEntry& entry : entries) {
    EXPECT_TRUE(entry.thumbprint == keep1 || entry.thumbprint == keep2);
    // keyPath is empty exactly for the entry that was added without a key.
    EXPECT_EQ(entry.keyPath.empty(), entry.thumbprint == keep2);
  }
  // The user's private key is not the run's to delete: it stays, unlisted.
  EXPECT_EQ(test::FileNames(pki.storeDir()).size(), 4u);
  EXPECT_EQ(FileMode(pki.storeDir() + "/" + firstThumbprint + ".key"), 0600u);
  // Nothing left to match: still success.
  EXPECT_TRUE(RemoveFromStore(context));
}

// A plain key unlocks with any password; a protected key unlocks only with the exact,
// case-sensitive password.
TEST_F(PersonalStoreTest, ImportedKeysUnlockAsStored) {
  const Issued leaf = pki.Leaf("Importer");
  Certificate loaded = LoadPfx(leaf);
  struct Case {
    const char* name;
    std::string protection;  // empty: plain key
    std::string unlockWith;
    bool unlocks;
  };
  const Case cases[] = {
      {"plain key, no password", "", "", true},
      {"plain key ignores a password", "", "anything", true},
      {"protected key, right password", "key pass", "key pass", true},
      {"protected key, wrong password", "key pass", "key Pass", false},
      {"protected key, no password", "key pass", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string thumbprint;
    // Every round imports the same certificate under the same thumbprint, so the entry is
    // rewritten and the list stays at one.
    ASSERT_TRUE(ImportToStore(*loaded.context, c.protection, &thumbprint));
    const std::string keyPath = pki.storeDir() + "/" + thumbprint + ".key";
    EXPECT_EQ(FileMode(keyPath), 0600u);
    // A key file is encrypted only when a protection password is given.
    EXPECT_EQ(IsKeyFileEncrypted(keyPath), !c.protection.empty());
    std::vector<Certificate> list;
    ASSERT_TRUE(ListPersonalCertificates(&list));
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(UnlockStoreKey(&list[0], c.unlockWith), c.unlocks);
    // A failed unlock leaves privateKey null.
    EXPECT_EQ(list[0].context->privateKey != nullptr, c.unlocks);
    if (c.unlocks) {
      // The unlocked key must equal the leaf's own key, not just any key that parses.
      EXPECT_EQ(EVP_PKEY_eq(list[0].context->privateKey.get(), leaf.key.get()), 1);
    }
  }
}

// A directory at the .der path makes the certificate write fail. The import then returns false,
// leaves the thumbprint empty and leaves no key behind, so only the blocking directory remains.
TEST_F(PersonalStoreTest, FailedImportLeavesNoKeyBehind) {
  const Issued leaf = pki.Leaf("Half Imported");
  Certificate loaded = LoadPfx(leaf);
  const std::string thumbprint = test::ThumbprintOf(leaf.cert.get());
  // Something in the way of the certificate's name makes its write fail.
  ASSERT_TRUE(std::filesystem::create_directories(pki.storeDir() + "/" + thumbprint + ".der"));
  std::string written;
  EXPECT_FALSE(ImportToStore(*loaded.context, "", &written));
  EXPECT_EQ(written, "");
  EXPECT_EQ(test::FileNames(pki.storeDir()), std::vector<std::string>{thumbprint + ".der"});
}

TEST_F(PersonalStoreTest, KeyOfAnotherCertificateDoesNotUnlock) {
  const Issued leaf = pki.Leaf("Owner");
  const Issued stranger = pki.Leaf("Stranger");
  const std::string thumbprint = pki.AddStoreEntry(leaf, true);
  const std::string strangerThumbprint = pki.AddStoreEntry(stranger, true);
  // The owner's entry now carries a key that parses but belongs to another certificate, and the
  // stranger's entry carries a file that is no key; neither may unlock.
  std::filesystem::copy_file(pki.storeDir() + "/" + strangerThumbprint + ".key",
                             pki.storeDir() + "/" + thumbprint + ".key",
                             std::filesystem::copy_options::overwrite_existing);
  test::WriteFile(pki.storeDir() + "/" + strangerThumbprint + ".key", "no key at all");
  std::vector<Certificate> list;
  ASSERT_TRUE(ListPersonalCertificates(&list));
  ASSERT_EQ(list.size(), 2u);
  for (Certificate& certificate : list) {
    EXPECT_FALSE(UnlockStoreKey(&certificate, ""));
    EXPECT_FALSE(certificate.context->privateKey);
  }
  // A Certificate with no key file path at all must also fail to unlock.
  Certificate noKeyFile;
  noKeyFile.context = std::make_unique<CertificateContext>();
  noKeyFile.context->certificate = ShareCertificate(leaf.cert.get());
  EXPECT_FALSE(UnlockStoreKey(&noKeyFile, ""));
}

// The leaf under an intermediate fails validation until the intermediate is in the store, because
// the store's certificates serve as extra chain material.
TEST_F(PersonalStoreTest, StoreEntryValidityUsesTheStoreAsExtraMaterial) {
  const Issued intermediate = pki.Intermediate("Store Intermediate");
  const Issued leaf = pki.LeafUnder("Store Leaf", intermediate);
  pki.AddStoreEntry(leaf, true);
  std::vector<Certificate> list;
  ASSERT_TRUE(ListPersonalCertificates(&list));
  ASSERT_EQ(list.size(), 1u);
  uint32_t status = 0;
  EXPECT_FALSE(CheckValidity(list[0], &status));
  // The intermediate is added after the listing, so validation reads the store at check time
  // rather than a snapshot taken when listing.
  pki.AddStoreEntry(intermediate, false);
  EXPECT_TRUE(CheckValidity(list[0], &status));
  EXPECT_EQ(status, 0u);
}

// A store directory or key file that another user owns or may change is
// not trusted with keys, as ssh treats its own: the tool refuses it and
// names the path.
TEST(PersonalStorePermissions, OnlyTheUsersOwnStoreAndKeysAreUsed) {
  // Cases that change an owner need root and are skipped without it; the spoilers ignore the
  // results of chmod and chown.
  const bool root = geteuid() == 0;
  struct Case {
    const char* name;
    void (*spoil)(const std::string& store, const std::string& key);
    bool keyAtFault;  // false: the directory is
    bool needsRoot;
  };
  const Case cases[] = {
      {"store writable by the group", [](const std::string& d, const std::string&) { chmod(d.c_str(), 0770); },
       false, false},
      {"store writable by others", [](const std::string& d, const std::string&) { chmod(d.c_str(), 0703); },
       false, false},
      {"store is a link", [](const std::string& d, const std::string&) {
         std::filesystem::rename(d, d + ".real");
         std::filesystem::create_directory_symlink(d + ".real", d);
       }, false, false},
      {"store of another user", [](const std::string& d, const std::string&) { (void)chown(d.c_str(), 65534, 65534); },
       false, true},
      {"key readable by others", [](const std::string&, const std::string& k) { chmod(k.c_str(), 0644); }, true,
       false},
      {"key writable by the group", [](const std::string&, const std::string& k) { chmod(k.c_str(), 0620); }, true,
       false},
      {"key is a link", [](const std::string&, const std::string& k) {
         std::filesystem::rename(k, k + ".real");
         std::filesystem::create_symlink(k + ".real", k);
       }, true, false},
      {"key of another user", [](const std::string&, const std::string& k) { (void)chown(k.c_str(), 65534, 65534); },
       true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needsRoot && !root) continue;
    TempDir dir;
    Pki pki(dir);
    const Issued signer = pki.Leaf("Stored Signer");
    // Every case gets a fresh PKI whose store entry has a key, so signing works before the spoil.
    const std::string key = pki.storeDir() + "/" + pki.AddStoreEntry(signer, true) + ".key";
    test::WriteFile(dir.File("s.cmd"), "echo hi\r\n");
    // Signing and then removing once proves the entry works, so any later failure comes from the
    // spoil alone; after -remove, the script is back to its plain text.
    ASSERT_EQ(test::RunTool({"-sign", "-certser", signer.serialHex, dir.File("s.cmd")}, pki.env()).status, 0);
    ASSERT_EQ(test::RunTool({"-remove", dir.File("s.cmd")}, pki.env()).status, 0);

    c.spoil(pki.storeDir(), key);
    const test::RunResult list = test::RunTool({"-info", "-certlist"}, pki.env());
    const test::RunResult sign = test::RunTool({"-sign", "-certser", signer.serialHex, dir.File("s.cmd")}, pki.env());
    // Refused signing exits with 1 and leaves the script unchanged.
    EXPECT_EQ(sign.status, 1);
    EXPECT_EQ(test::ReadFile(dir.File("s.cmd")), "echo hi\r\n");
    if (std::string(c.name) == "key is a link") {
      // A link is no key file at all: the entry does not count as one that can sign.
      EXPECT_EQ(list.out, "");
      // 62 characters is exactly the first error line with its newline.
      EXPECT_EQ(sign.out.substr(0, 62), "Error: Unable to locate the certificate in the personal store\n");
    } else if (c.keyAtFault) {
      // Only the key is wrong here, so listing still succeeds; the refusal comes at signing time
      // and names the key path and the mode it needs.
      EXPECT_EQ(list.status, 0);
      EXPECT_EQ(sign.out, "Error: Unable to sign file '" + dir.File("s.cmd") + "'\n[err = 0X80070005] The key file '" +
                              key + "' must be yours and readable by no one else (mode 0600)\n");
    } else {
      // When the directory is at fault, both listing and signing fail and name the store path;
      // only the reason differs for a link.
      const std::string why = std::string(c.name) == "store is a link"
                                  ? "' is a symbolic link\n"
                                  : "' must be yours and writable by no one else\n";
      EXPECT_EQ(list.out, "Error: Unable to obtain the certificates in the personal store\n[err = 0X80070005] "
                          "The personal store '" + pki.storeDir() + why);
      EXPECT_EQ(list.status, 1);
      // 63 characters is exactly the first error line with its newline.
      EXPECT_EQ(sign.out.substr(0, 63), "Error: Unable to obtain the certificates in the personal store\n");
    }
  }
}

}  // namespace
}  // namespace tmrk
