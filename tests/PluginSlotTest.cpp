#include <gtest/gtest.h>
#include <sys/stat.h>

#include "pe/PeImage.h"
#include "plugin/PluginSlot.h"
#include "plugin/PythonScript.h"
#include "tests/PluginTestFiles.h"

namespace tmrk {
namespace {

using test::PeFixture;
using test::ReadFile;
using test::TempDir;
using test::WriteFile;

constexpr size_t kSlot = 128;

// The file offset of an RVA of the fixture library, and that of its export
// directory.
uint64_t FixtureOffset(uint32_t rva) {
  PeFile file;
  PeHeaders headers;
  EXPECT_TRUE(file.Open(PeFixture("plugin64.dll")) && ReadPeHeaders(file, &headers));
  return RvaToFileOffset(headers, rva);
}

uint64_t ExportDirectoryOffset() {
  const std::string image = ReadFile(PeFixture("plugin64.dll"));
  return FixtureOffset(test::GetLe32(image, test::GetLe32(image, 60) + 24 + 112));
}

TEST(PluginSlot, IsFoundWhereObjdumpPutsTheExport) {
  const uint64_t expected = test::ObjdumpSlotOffset(PeFixture("plugin64.dll"));
  ASSERT_NE(expected, 0u);
  std::string slot;
  uint64_t offset = 0;
  ASSERT_TRUE(FindPluginSignatureSlot(PeFixture("plugin64.dll"), &slot, &offset));
  EXPECT_EQ(offset, expected);
  EXPECT_EQ(slot, std::string(kSlot, '\0'));
  ASSERT_TRUE(FindPluginSignatureSlot(PeFixture("plugin64-endorsed.dll"), &slot, &offset));
  EXPECT_EQ(slot, ReadFile(PeFixture("plugin64-endorsed.dll")).substr(expected, kSlot));
}

// Anything but a 64-bit library that exports the name with its 128 bytes in
// the file has no slot; hostile counts and addresses fail without reading
// outside the file.
TEST(PluginSlot, OnlyA64BitLibraryWithTheExportAndRoomHasOne) {
  TempDir dir;
  const std::string original = ReadFile(PeFixture("plugin64.dll"));
  const uint64_t directory = ExportDirectoryOffset();
  const uint64_t functionTable = FixtureOffset(test::GetLe32(original, directory + 28));
  const uint64_t nameAt = original.find("TMRK_PLUGIN_SIGNATURE");
  const auto edited = [&](const std::string& name, auto edit) {
    std::string image = original;
    edit(&image);
    WriteFile(dir.File(name), image);
    return dir.File(name);
  };
  const auto field = [&](const std::string& name, size_t at, uint32_t value) {
    return edited(name, [&](std::string* image) { test::PutLe32(image, directory + at, value); });
  };
  WriteFile(dir.File("text.py"), "MZ = 1\n");
  const struct {
    const char* name;
    std::string path;
  } cases[] = {
      {"a 32-bit library", PeFixture("plugin32.dll")},
      {"a 64-bit executable", PeFixture("tool64.exe")},
      {"no image", dir.File("text.py")},
      {"no file", dir.File("missing.dll")},
      {"another export name", edited("renamed.dll", [&](std::string* i) { (*i)[nameAt + 20] = 'F'; })},
      {"a longer export name", edited("longer.dll", [&](std::string* i) { (*i)[nameAt + 21] = 'S'; })},
      {"an empty export name", edited("empty.dll", [&](std::string* i) { (*i)[nameAt] = '\0'; })},
      {"a huge name count", field("names.dll", 24, 0xFFFFFFFF)},
      {"a huge function count", field("functions.dll", 20, 0x40000000)},
      {"an ordinal past the address table", field("ordinal.dll", 20, 0)},
      {"a name table past the end", field("nametable.dll", 32, 0x7FFFFFF0)},
      // An address in no section is taken as a file offset: 64 bytes before the end.
      {"the slot past the end", edited("slot.dll", [&](std::string* i) {
         test::PutLe32(i, functionTable, static_cast<uint32_t>(i->size() - 64));
       })},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string slot = "stale";
    uint64_t offset = 9;
    EXPECT_FALSE(FindPluginSignatureSlot(c.path, &slot, &offset));
    EXPECT_EQ(slot, "");
    EXPECT_EQ(offset, 0u);
  }
}

// The fixture library with a name table of its own: the names, each with
// ordinal 0, appended past the sections, where an address is its own file
// offset. A name of "@past" points past the end of the file.
std::string WithExportNames(const TempDir& dir, const std::vector<std::string>& names) {
  std::string image = ReadFile(PeFixture("plugin64.dll"));
  image.resize((image.size() + 7) & ~size_t{7}, '\0');
  const uint64_t directory = ExportDirectoryOffset();
  const uint32_t table = static_cast<uint32_t>(image.size());
  const uint32_t ordinals = table + 4 * static_cast<uint32_t>(names.size());
  uint32_t text = ordinals + 2 * static_cast<uint32_t>(names.size());
  image.resize(text, '\0');
  for (size_t i = 0; i < names.size(); ++i) {
    test::PutLe32(&image, table + 4 * i, names[i] == "@past" ? 0x7FFFFFF0 : text);
    if (names[i] != "@past") {
      image += names[i] + '\0';
      text += static_cast<uint32_t>(names[i].size() + 1);
    }
  }
  test::PutLe32(&image, directory + 24, static_cast<uint32_t>(names.size()));
  test::PutLe32(&image, directory + 32, table);
  test::PutLe32(&image, directory + 36, ordinals);
  const std::string path = dir.File("names" + std::to_string(names.size()) + names.front() + ".dll");
  WriteFile(path, image);
  return path;
}

// The names are walked in table order up to the first equal one; an empty
// or unreadable name before it ends the search.
TEST(PluginSlot, TheFirstEqualNameInTableOrderCounts) {
  TempDir dir;
  const std::string kName = "TMRK_PLUGIN_SIGNATURE";
  const struct {
    std::vector<std::string> names;
    bool found;
  } cases[] = {
      {{kName}, true},
      {{"OTHER_EXPORT", kName}, true},
      {{"TMRK_PLUGIN_SIGNATURE_2", "tmrk_plugin_signature", kName}, true},
      {{"", kName}, false},
      {{"@past", kName}, false},
      {{"OTHER_EXPORT"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.names.front() + " (" + std::to_string(c.names.size()) + " names)");
    std::string slot;
    uint64_t offset = 0;
    EXPECT_EQ(FindPluginSignatureSlot(WithExportNames(dir, c.names), &slot, &offset), c.found);
  }
}

// Cut at every length, the library either has no slot or the very slot it
// had: nothing is read past a shorter file.
TEST(PluginSlot, EveryCutOfALibraryFindsTheSlotOrNothing) {
  TempDir dir;
  const std::string image = ReadFile(PeFixture("plugin64-endorsed.dll"));
  const uint64_t at = test::ObjdumpSlotOffset(PeFixture("plugin64-endorsed.dll"));
  for (size_t length = 0; length < image.size(); ++length) {
    WriteFile(dir.File("cut.dll"), image.substr(0, length));
    std::string slot;
    uint64_t offset = 0;
    if (FindPluginSignatureSlot(dir.File("cut.dll"), &slot, &offset)) {
      ASSERT_EQ(offset, at) << length;
      ASSERT_EQ(slot, image.substr(at, kSlot)) << length;
      ASSERT_LE(at + kSlot, length);
    }
  }
}

// The write changes the 128 slot bytes and nothing else: not the size, not
// the mode; a read-only library and a signature of another length are
// refused with the file as it was.
TEST(PluginSlotWrite, ChangesExactlyTheSlot) {
  TempDir dir;
  const std::string path = dir.File("lib.dll");
  const std::string original = ReadFile(PeFixture("plugin64.dll"));
  const uint64_t at = test::ObjdumpSlotOffset(PeFixture("plugin64.dll"));
  std::string signature;
  for (size_t i = 0; i < kSlot; ++i) signature.push_back(static_cast<char>(0xA0 + i));

  WriteFile(path, original);
  ASSERT_EQ(chmod(path.c_str(), 0640), 0);
  ASSERT_TRUE(WritePluginSignatureSlot(path, at, signature));
  std::string expected = original;
  expected.replace(at, kSlot, signature);
  EXPECT_EQ(ReadFile(path), expected);
  EXPECT_EQ(test::FileMode(path), 0640u);

  const struct {
    const char* name;
    unsigned mode;
    uint64_t offset;
    std::string signature;
  } refused[] = {
      {"read-only", 0444, at, signature},
      {"64 bytes", 0644, at, signature.substr(0, 64)},
      {"129 bytes", 0644, at, signature + "x"},
      {"offset 0", 0644, 0, signature},
      {"past the end", 0644, original.size() - kSlot + 1, signature},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    WriteFile(path, original);
    ASSERT_EQ(chmod(path.c_str(), c.mode), 0);
    EXPECT_FALSE(WritePluginSignatureSlot(path, c.offset, c.signature));
    EXPECT_EQ(ReadFile(path), original);
    EXPECT_EQ(test::FileMode(path), c.mode);
  }
}

TEST(PythonScript, NamesAndLines) {
  for (const char* line : {"TMRK_PLUGIN_SIGNATURE = 1", "# see TMRK_PLUGIN_SIGNATURE", "xTMRK_PLUGIN_SIGNATUREx"}) {
    EXPECT_TRUE(ContainsPluginSignatureName(line)) << line;
  }
  for (const char* line : {"", "TMRK_PLUGIN_SIGNATUR", "tmrk_plugin_signature", "TMRK_PLUGIN_ SIGNATURE"}) {
    EXPECT_FALSE(ContainsPluginSignatureName(line)) << line;
  }
  for (const char* name : {"a.py", "/d/x.tar.py", ".hidden.py", "/d.py/a.py"}) EXPECT_TRUE(IsPythonScriptName(name)) << name;
  for (const char* name : {"SCRIPT.PY", "a.Py", ".py", "/d/.py", "/d.py/x", "a.py.txt", "py", "a.pyc"}) {
    EXPECT_FALSE(IsPythonScriptName(name)) << name;
  }
}

TEST(PythonScript, AppendsOneLineOnceAndOnlyTheTextForm) {
  TempDir dir;
  const std::string path = dir.File("tool.py");
  const std::string text = "\\x0a\\xff";
  const std::string line = "\nTMRK_PLUGIN_SIGNATURE = \"\\x0a\\xff\"\n";
  for (const std::string script : {"print(1)", "print(1)\n", ""}) {
    WriteFile(path, script);
    EXPECT_EQ(AppendPythonPluginSignature(path, text), PythonAppend::appended);
    EXPECT_EQ(ReadFile(path), script + line);
    EXPECT_EQ(AppendPythonPluginSignature(path, text), PythonAppend::nameFound);
    EXPECT_EQ(ReadFile(path), script + line);
  }

  // The name across the border of two read chunks is found all the same.
  const std::string straddling = std::string(4096 - 10, '#') + "TMRK_PLUGIN_SIGNATURE\n";
  const struct {
    const char* name;
    std::string script;
    unsigned mode;
    std::string text;
    PythonAppend outcome;
  } cases[] = {
      {"name in a comment", "x = 1\n# TMRK_PLUGIN_SIGNATURE goes here\n", 0644, text, PythonAppend::nameFound},
      {"name across chunks", straddling, 0644, text, PythonAppend::nameFound},
      {"read-only with the name", "TMRK_PLUGIN_SIGNATURE = 1\n", 0444, text, PythonAppend::nameFound},
      {"read-only", "x = 1\n", 0444, text, PythonAppend::failed},
      {"a quote in the text", "x = 1\n", 0644, "\\x00\"; import os; \"", PythonAppend::failed},
      {"not the text form", "x = 1\n", 0644, "zz1f", PythonAppend::failed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(path, c.script);
    ASSERT_EQ(chmod(path.c_str(), c.mode), 0);
    EXPECT_EQ(AppendPythonPluginSignature(path, c.text), c.outcome);
    EXPECT_EQ(ReadFile(path), c.script);
    ASSERT_EQ(chmod(path.c_str(), 0644), 0);
  }
}

}  // namespace
}  // namespace tmrk
