// The metadata reader and rewriter against what the runtime itself reports for the C# fixtures.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "native/errors.hpp"
#include "server/mods/runtime/assembly_metadata.hpp"
#include "tests/mods/mod_test_support.hpp"

namespace Halyard::Relay::Server::Mods::Runtime {
namespace {

namespace fs = std::filesystem;

using Testing::fixture;

// What the runtime prints for each file: its full name, then "ref <name>" per reference.
std::vector<std::string> runtimeNames(const std::vector<std::string>& paths) {
  // The appended paths are put in single quotes so the shell passes a path with spaces as one
  // argument. A path that itself holds a single quote would end the quoting early.
  std::string command = std::string(HLY_DOTNET) + " " + fixture("Names", "Halyard.Fixtures.Names.dll");
  for (const auto& p : paths) command += " '" + p + "'";
  std::vector<std::string> lines;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return lines;
  std::string current;
  // The character is kept in an int so that the byte 0xFF stays distinct from EOF. A line is
  // stored when its newline arrives, so output after the last newline is dropped.
  for (int c; (c = std::fgetc(pipe)) != EOF;) {
    if (c == '\n') {
      lines.push_back(current);
      current.clear();
    } else if (c != '\r') {
      current.push_back(static_cast<char>(c));
    }
  }
  // pclose returns the wait status, which is 0 when the command exited with code 0. The check is
  // non-fatal, so the caller still gets the lines read so far.
  EXPECT_EQ(::pclose(pipe), 0) << command;
  return lines;
}

std::vector<std::string> readerNames(const std::vector<std::string>& paths) {
  std::vector<std::string> lines;
  for (const auto& p : paths) {
    const auto md = AssemblyMetadata::ReadFile(p);
    // The identity goes first and the references follow in table order, because the tests compare
    // this list with the runtime's output element by element.
    lines.push_back(md.Identity().FullName());
    for (const auto& r : md.References()) lines.push_back("ref " + r.FullName());
  }
  return lines;
}

std::vector<std::uint8_t> bytesOf(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // The iterator pair picks the range constructor, since iterators can't become byte elements. A
  // file that can't be opened yields an empty vector.
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(AssemblyMetadata, NamesAndReferencesMatchTheRuntime) {
  // The order matters below: files[1] is HotA, whose full name is looked up again as a reference.
  const std::vector<std::string> files = {
      fixture("PluginHost", "Halyard.Relay.Server.PluginHost.dll"), fixture("HotA", "Halyard.Fixtures.HotA.dll"),
      fixture("HotB", "Halyard.Fixtures.HotB.dll"), fixture("Wide", "Halyard.Fixtures.Wide.dll"),
      fixture("Names", "Halyard.Fixtures.Names.dll")};
  const auto expected = runtimeNames(files);
  // A failed popen returns an empty list. Stopping here reports that directly instead of as a long
  // mismatch.
  ASSERT_FALSE(expected.empty());
  EXPECT_EQ(readerNames(files), expected);
  // The strong-named fixture carries a token; the other refers to it with that token.
  const std::string strongName = AssemblyMetadata::ReadFile(files[1]).Identity().FullName();
  EXPECT_FALSE(strongName.ends_with("PublicKeyToken=null"));
  EXPECT_THAT(expected, ::testing::Contains("ref " + strongName));
}

TEST(AssemblyMetadata, RewrittenIdentityAndReferencesReadBackAsTheRuntimeSeesThem) {
  Testing::ScratchDir dir;
  auto a = AssemblyMetadata::ReadFile(fixture("HotA", "Halyard.Fixtures.HotA.dll"));
  // The version is kept, but the new identity has no public key. The original name carries a
  // token, while the expected name below ends in PublicKeyToken=null.
  a.SetIdentity("Halyard.Fixtures.HotA__x1", a.Identity().Version);
  const std::string aPath = (dir.path() / "a.dll").string();
  a.WriteFile(aPath);
  auto b = AssemblyMetadata::ReadFile(fixture("HotB", "Halyard.Fixtures.HotB.dll"));
  for (std::size_t i = 0; i < b.References().size(); ++i) {
    if (b.References()[i].Name == "Halyard.Fixtures.HotA") {
      // The new reference is parsed back from the printed name, so this step also depends on
      // FullName and ParseFullName agreeing.
      b.SetReference(i, AssemblyIdentity::ParseFullName(a.Identity().FullName()));
    }
  }
  const std::string bPath = (dir.path() / "b.dll").string();
  b.WriteFile(bPath);
  const auto lines = runtimeNames({aPath, bPath});
  EXPECT_EQ(readerNames({aPath, bPath}), lines);
  // Index 0 is the identity of a.dll because its path was passed first.
  EXPECT_EQ(lines.at(0), "Halyard.Fixtures.HotA__x1, Version=1.2.3.4, Culture=neutral, PublicKeyToken=null");
  EXPECT_THAT(lines, ::testing::Contains("ref Halyard.Fixtures.HotA__x1, Version=1.2.3.4, Culture=neutral, PublicKeyToken=null"));
  // Nothing changed: the same bytes.
  EXPECT_EQ(AssemblyMetadata::ReadFile(aPath).Write(), bytesOf(aPath));
}

TEST(AssemblyMetadata, StringIndexesWidenWhenTheHeapOutgrows64KiB) {
  Testing::ScratchDir dir;
  auto wide = AssemblyMetadata::ReadFile(fixture("Wide", "Halyard.Fixtures.Wide.dll"));
  ASSERT_FALSE(wide.WideStringIndexes());
  ASSERT_LT(wide.StringHeapSize(), 0x10000u);
  // With the check above, the heap must hold 65497 to 65535 bytes: still under the two-byte index
  // limit of 65536, yet so close that a longer name pushes it over.
  ASSERT_GT(wide.StringHeapSize() + 40, 0x10000u) << "the Wide fixture's padding needs retuning (HLY_WIDE_PAD)";
  wide.SetIdentity("Halyard.Fixtures.Wide__abcdefgh.ijk", wide.Identity().Version);
  const std::string path = (dir.path() / "wide.dll").string();
  wide.WriteFile(path);
  const auto back = AssemblyMetadata::ReadFile(path);
  EXPECT_TRUE(back.WideStringIndexes());
  EXPECT_EQ(readerNames({path}), runtimeNames({path}));
}

TEST(AssemblyMetadata, DamagedFilesRaiseInvalidData) {
  const auto good = bytesOf(fixture("HotB", "Halyard.Fixtures.HotB.dll"));
  // Every truncation either still reads (trailing padding) or fails as invalid data.
  for (std::size_t n = 0; n < good.size(); n += 5) {
    try {
      // The loop starts at n = 0, so an empty span is covered too. An exception of another type
      // escapes and fails the test.
      AssemblyMetadata::Read(std::span(good.data(), n));
    } catch (const InvalidDataException&) {
    }
  }
  // Flipped bytes in the headers and tables.
  for (std::size_t at = 0; at < good.size(); at += 3) {
    // Damage is applied to a fresh copy, so one byte differs per round. XOR with a nonzero mask
    // can't leave the byte as it was; 0x00 becomes 0xA5.
    auto bad = good;
    bad[at] ^= 0xA5;
    try {
      // Write runs as well, because damage that still parses may only show when the tables are
      // laid out again.
      AssemblyMetadata::Read(bad).Write();
    } catch (const InvalidDataException&) {
    } catch (const ArgumentException&) {
    }
  }
  // The loops above accept success, so this is the case that demands a failure for a cut file.
  EXPECT_THROW(AssemblyMetadata::Read(std::span(good.data(), 200)), InvalidDataException);
  EXPECT_THROW(AssemblyMetadata::ReadFile("/nonexistent/x.dll"), FileNotFoundException);
}

TEST(AssemblyIdentity, ParsesWhatItPrints) {
  const char* names[] = {"A, Version=1.2.3.4, Culture=neutral, PublicKeyToken=null",
                         "B, Version=0.0.0.0, Culture=de-DE, PublicKeyToken=b03f5f7f11d50a3a",
                         "C\\,D, Version=65535.0.1.2, Culture=neutral, PublicKeyToken=null, Retargetable=Yes"};
  // The first part of the third name is C\,D after C++ unescaping: the escaped comma belongs to
  // the name and doesn't start a new field. 65535 is the largest 16-bit version part.
  for (const char* n : names) EXPECT_EQ(AssemblyIdentity::ParseFullName(n).FullName(), n);
  EXPECT_THROW(AssemblyIdentity::ParseFullName("A, Version=1.x"), ArgumentException);
  // Three hex digits are too few; the token in the table above has sixteen, which is eight bytes.
  EXPECT_THROW(AssemblyIdentity::ParseFullName("A, PublicKeyToken=123"), ArgumentException);
}

}  // namespace
}  // namespace Halyard::Relay::Server::Mods::Runtime
