/*
 * Builds fixtures for the plugin tests with the openssl and objdump programs, not with the code
 * under test. Run checks that each program exits with 0 and returns its standard output.
 * Certificates become DER or password-protected PFX files in the test's directory, and a reference
 * signature comes from openssl over the certificate bytes followed by the comment.
 * ObjdumpSlotOffset first reads the image base and export RVA from the private headers, then maps
 * that RVA through the section table to a file offset.
 */
#include "tests/PluginTestFiles.h"

#include <gtest/gtest.h>

#include <sstream>

namespace tmrk::test {
namespace {

// A nonzero exit fails the test, naming the program and its first argument with its standard
// error; the output is returned anyway.
std::string Run(const std::vector<std::string>& argv) {
  const RunResult run = RunProgram(argv);
  EXPECT_EQ(run.status, 0) << argv[0] << " " << argv[1] << ": " << run.err;
  return run.out;
}

}  // namespace

std::string FixtureDer(const TempDir& dir, const std::string& name) {
  const std::string out = dir.File(name + ".der");
  Run({"/usr/bin/openssl", "x509", "-in", PeFixture(name + ".pem"), "-outform", "DER", "-out", out});
  return out;
}

std::string FixturePfx(const TempDir& dir, const std::string& name, const std::string& password) {
  const std::string out = dir.File(name + ".pfx");
  Run({"/usr/bin/openssl", "pkcs12", "-export", "-inkey", PeFixture(name + ".key"), "-in",
       PeFixture(name + ".pem"), "-out", out, "-passout", "pass:" + password});
  return out;
}

std::string OpensslPluginSignature(const TempDir& dir, const std::string& keyName, const std::string& endorsedDer,
                                   const std::string& comment) {
  const std::string data = dir.File("endorsement.bin");
  const std::string signature = dir.File("endorsement.sig");
  // The signed data is the DER certificate bytes immediately followed by the comment, with no
  // separator.
  WriteFile(data, ReadFile(endorsedDer) + comment);
  Run({"/usr/bin/openssl", "dgst", "-sha1", "-sign", PeFixture(keyName + ".key"), "-out", signature, data});
  const std::string bigEndian = ReadFile(signature);
  // openssl writes the signature most significant octet first; reversing the whole string gives
  // the order the plugin code uses.
  return std::string(bigEndian.rbegin(), bigEndian.rend());
}

uint64_t ObjdumpSlotOffset(const std::string& image) {
  uint64_t base = 0;
  uint64_t rva = 0;
  std::istringstream privateHeaders(Run({"/usr/bin/objdump", "-p", image}));
  for (std::string line; std::getline(privateHeaders, line);) {
    std::istringstream words(line);
    std::string first;
    words >> first;
    // ImageBase is printed in hex, so the stream is switched to hex before reading it.
    if (first == "ImageBase") words >> std::hex >> base;
    // "[   0] +base[   1] 2000 Export RVA": the RVA stands before the words.
    const size_t at = line.find(" Export RVA");
    // The search for a space starts just before " Export RVA", so it lands before the RVA word; in
    // the sample line that gives "2000", read as 0x2000.
    if (at != std::string::npos) rva = std::stoull(line.substr(line.rfind(' ', at - 1) + 1), nullptr, 16);
  }
  std::istringstream sections(Run({"/usr/bin/objdump", "-h", image}));
  for (std::string line; std::getline(sections, line);) {
    std::istringstream words(line);
    std::string index, name, size, vma, lma, offset;
    // Rows whose first word is not all digits, such as the column heading or flag lines, are
    // skipped.
    if (!(words >> index >> name >> size >> vma >> lma >> offset) || index.find_first_not_of("0123456789") != std::string::npos) {
      continue;
    }
    const uint64_t va = std::stoull(vma, nullptr, 16) - base;
    // A section covers RVAs from its VMA minus the image base, for its size; for example RVA
    // 0x2010 in a section at 0x2000 with file offset 0x600 gives 0x610.
    if (rva >= va && rva < va + std::stoull(size, nullptr, 16)) return rva - va + std::stoull(offset, nullptr, 16);
  }
  return 0;
}

// Trust comes only from the given file, and home and data paths point into the test directory, so
// no user store is read.
std::vector<std::string> FixtureTrustEnv(const TempDir& dir, const std::string& trustFile) {
  return {"SSL_CERT_FILE=" + trustFile, "SSL_CERT_DIR=" + dir.path(), "HOME=" + dir.path(),
          "XDG_DATA_HOME=" + dir.File("data")};
}

}  // namespace tmrk::test
