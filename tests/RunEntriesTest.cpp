#include "certs/RunEntries.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "base/LastError.h"
#include "base/ProcessStamp.h"
#include "certs/Certificate.h"
#include "certs/FileBytes.h"
#include "certs/PersonalStore.h"
#include "certs/StoreImport.h"
#include "tests/TestPki.h"

namespace tmrk {
namespace {

using test::Issued;
using test::Pki;
using test::ScopedEnvironment;
using test::TempDir;

// The stamp of a process that has ended and been reaped.
ProcessStamp EndedProcess() {
  const pid_t pid = fork();
  if (pid == 0) _exit(0);
  waitpid(pid, nullptr, 0);
  return {pid, 1};
}

std::vector<std::string> Sorted(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  return names;
}

class RunEntriesTest : public ::testing::Test {
 protected:
  TempDir dir;
  Pki pki{dir};
  ScopedEnvironment env{pki.env()};
  const Issued leaf = pki.Leaf("Run Entry");
  const std::string thumbprint = test::ThumbprintOf(leaf.cert.get());
  const std::string der = thumbprint + ".der";
  const ProcessStamp live = CurrentProcessStamp();
  const ProcessStamp ended = EndedProcess();

  std::string Mark(const ProcessStamp& owner) const {
    return thumbprint + ".run-" + FormatProcessStamp(owner);
  }

  // A fresh store holding these files: certificates hold the leaf's DER,
  // anything else is empty.
  void Put(const std::vector<std::string>& names) const {
    std::filesystem::remove_all(pki.storeDir());
    std::filesystem::create_directories(pki.storeDir());
    chmod(pki.storeDir().c_str(), 0700);
    for (const std::string& name : names) {
      test::WriteFile(pki.storeDir() + "/" + name, name.ends_with(".der") ? test::DerOf(leaf.cert.get()) : "");
    }
  }

  std::vector<std::string> Files() const { return test::FileNames(pki.storeDir()); }

  Certificate LoadPfx() const {
    const std::string password = "secret";
    Certificate certificate;
    EXPECT_TRUE(LoadFromFile(&certificate, pki.WritePfx("leaf.pfx", leaf), &password));
    return certificate;
  }
};

TEST_F(RunEntriesTest, ReadingTheStoreClearsWhatEndedRunsLeft) {
  const std::string key = thumbprint + ".key";
  const std::string reusedId = Mark({live.pid, live.startTime + 1});
  const std::string otherEntrysMark = std::string(40, 'a') + ".run-" + FormatProcessStamp(ended);
  const std::string liveTemporary = ".tmp-" + FormatProcessStamp(live) + "-AbC9xZ";
  const std::string endedTemporary = ".tmp-" + FormatProcessStamp(ended) + "-AbC9xZ";
  struct Case {
    const char* name;
    std::vector<std::string> before;
    std::vector<std::string> after;
  };
  const Case cases[] = {
      {"an ended run's entry", {der, Mark(ended)}, {}},
      {"an ended run's mark alone", {Mark(ended)}, {}},
      {"a run whose process id went to another process", {der, reusedId}, {}},
      {"a live run's entry", {der, Mark(live)}, {der, Mark(live)}},
      {"a live and an ended run", {der, Mark(live), Mark(ended)}, {der, Mark(live)}},
      {"a key file makes the entry the user's", {der, key, Mark(ended)}, {der, key}},
      {"an unmarked entry is the user's", {der}, {der}},
      {"an ended run's mark on another entry", {der, otherEntrysMark}, {der}},
      {"temporary files of an ended and a live writer, and an old one",
       {endedTemporary, liveTemporary, ".tmp-abc123"},
       {liveTemporary, ".tmp-abc123"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Put(c.before);
    std::vector<StoreEntry> entries;
    ASSERT_TRUE(ReadStoreEntries(&entries));
    EXPECT_EQ(Files(), Sorted(c.after));
    // The listing agrees: a removed entry is not listed either.
    EXPECT_EQ(entries.size(), static_cast<size_t>(std::count(c.after.begin(), c.after.end(), der)));
  }
}

TEST_F(RunEntriesTest, ACertificateThatCannotGoKeepsItsMarks) {
  Put({Mark(ended)});
  // A directory under the certificate's name cannot be unlinked.
  ASSERT_TRUE(std::filesystem::create_directory(pki.storeDir() + "/" + der));
  SetLastErrorInfo(7, "the caller's own");
  test::TraceCapture trace;
  const int dirFd = open(pki.storeDir().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dirFd, 0);
  RemoveDeadRunLeftovers(dirFd);
  close(dirFd);
  EXPECT_EQ(Files(), Sorted({der, Mark(ended)}));
  EXPECT_TRUE(trace.Contains("cannot remove '" + der + "'"));
  EXPECT_EQ(GetLastErrorInfo().code, 7u);
  EXPECT_EQ(GetLastErrorInfo().text, "the caller's own");
}

TEST_F(RunEntriesTest, WhatTheUserAddsOverARunsEntryIsTheUsers) {
  struct Case {
    const char* name;
    bool (*add)(const CertificateContext& context);
  };
  const Case cases[] = {
      {"import",
       [](const CertificateContext& context) {
         std::string thumbprint;
         return ImportToStore(context, "", &thumbprint);
       }},
      {"a certificate that came along with an import", &AddToStore},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Put({der, Mark(live), Mark(ended)});
    CertificateContext context;
    context.certificate = ShareCertificate(leaf.cert.get());
    ASSERT_TRUE(c.add(context));
    EXPECT_EQ(Files(), std::vector<std::string>{der});
  }
}

TEST_F(RunEntriesTest, ARunAfterAKilledOneTakesTheEntryOutAgain) {
  Put({der, Mark(ended)});
  {
    Certificate certificate = LoadPfx();
    ASSERT_TRUE(InstallInPersonalStore(&certificate));
    // The killed run's entry no longer passes for the user's own.
    EXPECT_TRUE(certificate.installedInPersonalStore);
    EXPECT_EQ(Files(), Sorted({der, Mark(live)}));
  }
  EXPECT_EQ(Files(), std::vector<std::string>{});
}

TEST_F(RunEntriesTest, AFailedInstallLeavesNoMark) {
  Put({});
  // Something in the way of the certificate's name makes its write fail.
  ASSERT_TRUE(std::filesystem::create_directory(pki.storeDir() + "/" + der));
  Certificate certificate = LoadPfx();
  EXPECT_FALSE(InstallInPersonalStore(&certificate));
  EXPECT_FALSE(certificate.installedInPersonalStore);
  EXPECT_EQ(Files(), std::vector<std::string>{der});
}

TEST(TemporaryName, NamesItsWriter) {
  struct Case {
    const char* name;
    bool temporary;
    ProcessStamp writer;
  };
  const Case cases[] = {
      {".tmp-12-345-AbC9xZ", true, {12, 345}},
      {".tmp-abc123", false, {}},  // written before temporary files named their writer
      {".tmp-12-345-AbC9x", false, {}},
      {".tmp-12-345-AbC9xZz", false, {}},
      {".tmp-12-345_AbC9xZ", false, {}},
      {"x.tmp-12-345-AbC9xZ", false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProcessStamp writer{1, 1};
    EXPECT_EQ(IsTemporaryName(c.name, &writer), c.temporary);
    EXPECT_EQ(writer, c.writer);
  }
}

}  // namespace
}  // namespace tmrk
