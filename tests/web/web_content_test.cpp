// Content from fixture folders: path rules, packages and their hashes, the hash cache across
// starts, mod discovery and load order, and the content, blob and mods routes.
#include <fstream>
#include <map>
#include <thread>

#include "server/web/content/content_package.hpp"
#include "server/web/content/content_paths.hpp"
#include "server/web/content/mod_manager.hpp"
#include "server/web/content/remote_file_checker.hpp"
#include "server/web/content/server_card.hpp"
#include "server/web/http_server.hpp"
#include "server/web/crypto.hpp"
#include "tests/web/endpoint_fixture.hpp"

using namespace Halyard;
using namespace Halyard::Web;
using namespace Halyard::Web::Testing;

namespace {

// Expected twice below: as the hash of a package with no files, and as the digest of the
// zero-length a.txt.
constexpr const char* kEmptySha = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// Makes the parent folders first and replaces an existing file whole. The stream is a temporary,
// so it is flushed and closed when the statement ends and the next line can already read the file.
// A write that fails is not reported here; it shows in a later expectation.
void put(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// The pieces are pasted in as raw JSON: deps must be a whole array, and extra, which lands right
// after that array, must bring its own leading comma. Nothing is escaped, so an id with a quote
// would break the document. manifest("m") gives an object with UniqueId and Name "m", Version
// "1.0.0" and no dependencies.
std::string manifest(const std::string& id, const std::string& version = "1.0.0", const std::string& deps = "[]",
                     const std::string& extra = "") {
  return R"({"UniqueId":")" + id + R"(","Name":")" + id + R"(","Version":")" + version + R"(","Author":"a","Dependencies":)" +
         deps + extra + "}";
}

// Each test lays out loader and mod folders under dir_ and then starts managers over them. Fixture
// members such as the sink live through a whole test, so tests clear the sink before looking for a
// message of one particular rebuild.
class Content : public EndpointFixture {
 protected:
  // Stands for a server start: the manager is new, so what it knows of earlier runs can come only
  // from the files under dir_, the hash cache among them. Callers read Index() and FilesRead() at
  // once, so they count on the rebuild being finished when this returns.
  std::shared_ptr<ModManager> rebuild() {
    auto mods = std::make_shared<ModManager>(logger_, dir_);
    mods->RebuildModDownloadCacheAsync();
    return mods;
  }
  // Needs a manager that has already been rebuilt if the routes are to have content. build() comes
  // first because it sets up the services and settings used here; the application it leaves in
  // app_ is then replaced.
  WebApplication& serve(std::shared_ptr<ModManager> mods) {
    build();
    // Rebuilt with the content routes: the fixture maps them only when a manager is present.
    app_ = std::make_shared<WebApplication>(WebApplicationSettings{}, logger_, clock_);
    // A local copy, so that the factory captures this value and not the fixture. Each call of the
    // factory makes a new unit of work on a connection of its own.
    auto settings = settings_;
    app_->SetUnitOfWorkFactory(
        [settings] { return std::make_unique<Data::UnitOfWork>(std::make_shared<Data::SqliteConnection>(settings)); });
    // Must come before MapAllEndpoints, which looks at the manager to decide on the content
    // routes. Set afterwards, the routes would be missing.
    services_->Mods = std::move(mods);
    ConfigureAuthentication(*app_, *services_, std::make_shared<HeaderTicketScheme>());
    EndpointExtensions::MapAllEndpoints(*app_, services_);
    return *app_;
  }
};

}  // namespace

// Several inputs break more than one rule, and the message expected shows which rule is tried
// first. "AUX " is refused for its trailing space, not as a device name; "C:/games/x.pak" for its
// colon; the path with two leading backslashes as not relative, though it also has an empty
// segment. Changing the order of the checks changes these messages.
TEST(ContentPaths, NormalizeRulesInTheirOrder) {
  struct Case {
    std::optional<std::string> path;
    const char* normalized;  // null: refused
    const char* error;
  };
  // A device name is matched without regard to case on what stands before the first dot:
  // "Com1.tar.gz" is refused, while "COM10", "console.txt" and ".nul" pass. Messages quote the
  // path as given, with its backslashes. The literal ending in \x85 is split because a hex escape
  // takes in all hex digits after it, and the following b is one.
  const std::vector<Case> cases = {
      {std::nullopt, nullptr, "the path is empty"},
      {"", nullptr, "the path is empty"},
      {"a\\b.txt", "a/b.txt", nullptr},
      {"C:/games/x.pak", nullptr, "'C:/games/x.pak' has a character Windows does not allow in file names"},
      {"\\\\server\\share\\x", nullptr, "'\\\\server\\share\\x' is not relative"},
      {"a//b", nullptr, "'a//b' has an empty, '.' or '..' segment"},
      {"a/b/", nullptr, "'a/b/' has an empty, '.' or '..' segment"},
      {"./a", nullptr, "'./a' has an empty, '.' or '..' segment"},
      {"x/../y", nullptr, "'x/../y' has an empty, '.' or '..' segment"},
      {"AUX ", nullptr, "'AUX ' has a segment ending in a dot or space"},
      {"readme.", nullptr, "'readme.' has a segment ending in a dot or space"},
      {"a/con.txt", nullptr, "'a/con.txt' uses a reserved device name"},
      {"Com1.tar.gz", nullptr, "'Com1.tar.gz' uses a reserved device name"},
      {"docs/NUL", nullptr, "'docs/NUL' uses a reserved device name"},
      {"COM10", "COM10", nullptr},
      {"console.txt", "console.txt", nullptr},
      {".nul", ".nul", nullptr},
      {"a\tb", nullptr, "'a\tb' has a character Windows does not allow in file names"},
      {"a\xc2\x85" "b", nullptr, "'a\xc2\x85" "b' has a character Windows does not allow in file names"},
      {"Dir/Some File.v2.pak", "Dir/Some File.v2.pak", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.value_or("<null>"));
    std::string normalized, error;
    const bool ok = ContentPaths::TryNormalize(c.path, normalized, error);
    EXPECT_EQ(ok, c.normalized != nullptr);
    if (c.normalized) {
      EXPECT_EQ(normalized, c.normalized);
    }
    // The error text is compared for refused paths alone; what it holds after a success is left
    // open.
    if (c.error) {
      EXPECT_EQ(error, c.error);
    }
  }
  // The folder marks are case-sensitive: "@APPDATA/" counts even with nothing behind it, "@game/"
  // does not.
  EXPECT_TRUE(ContentPaths::IsLoaderPath("@APPDATA/"));
  EXPECT_FALSE(ContentPaths::IsLoaderPath("@game/x.dll"));
  // Digits of either case pass here, but the length must be exactly 64. The "0x" example is 2 + 62
  // = 64 characters long, so it is the x that fails it, not the length.
  EXPECT_TRUE(ContentPaths::IsSha256(std::string(64, 'A')));
  EXPECT_FALSE(ContentPaths::IsSha256(std::string(63, 'a')));
  EXPECT_FALSE(ContentPaths::IsSha256("0x" + std::string(62, 'a')));
  // The scheme is compared without regard to case. The refused ones are another scheme, a URL
  // without a scheme, a relative path and the empty string.
  EXPECT_TRUE(ContentPaths::IsRemoteUrl(std::string("HTTPS://cdn.example/x.pak")));
  for (const char* bad : {"ftp://x/y", "//host/x", "x/y", ""}) EXPECT_FALSE(ContentPaths::IsRemoteUrl(std::string(bad))) << bad;
}

TEST_F(Content, PackagesHashesAndTheCacheAcrossStarts) {
  // The empty package hashes empty input.
  auto cache = FileHashCache::Load(dir_ / "c" / "hashes.json", logger_);
  // Kind and id are given and the hash is still that of empty input, so neither of them enters the
  // package hash.
  EXPECT_EQ(ContentPackageBuilder::BuildAsync("mod", "m", {}, {}, cache).Package.Hash, kEmptySha);
  // The last extension decides, in any case: "c.tar.gz" counts as gz. In "dir.v2/file" the dot
  // belongs to the folder, so the file has no extension and is compressible.
  for (const auto* stored : {"a.PNG", "x/b.Pak", "c.tar.gz"}) EXPECT_FALSE(ContentPackageBuilder::IsCompressible(stored));
  for (const auto* plain : {"a.json", "b.dll", "noext", "dir.v2/file"}) EXPECT_TRUE(ContentPackageBuilder::IsCompressible(plain));

  // One file for each of the two installed folders, one of them empty, a stray file beside them,
  // and a declared remote file. The declaration uses a backslash and an upper-case digest, to show
  // that the index holds the normal form of both.
  put(dir_ / "modloader" / "@GAME" / "b.dll", "bbbb");
  put(dir_ / "modloader" / "@APPDATA" / "a.txt", "");
  put(dir_ / "modloader" / "stray.txt", "ignored");
  put(dir_ / "modloader" / "remote-files.json",
      R"({"RemoteFiles":[{"Path":"@GAME\\big.pak","Url":"https://cdn.example/big.pak","Sha256":")" + std::string(64, 'C') +
          R"(","Size":7}]})");
  auto mods = rebuild();
  ASSERT_TRUE(mods->Index());
  const auto& loader = mods->Index()->Packages.at(0);
  const auto bSha = Sha256Hex("bbbb");
  // The package hash covers one line per file, "digest size path" with a line feed, sorted by
  // path: @APPDATA before @GAME, and b.dll before big.pak because '.' sorts before 'i'. The remote
  // file takes part with its declared digest, in lower case, and its declared size of 7. Any
  // change to this format changes the hash of unchanged content.
  const std::string lines = std::string(kEmptySha) + " 0 @APPDATA/a.txt\n" + bSha + " 4 @GAME/b.dll\n" + std::string(64, 'c') +
                            " 7 @GAME/big.pak\n";
  EXPECT_EQ(loader.Hash, Sha256Hex(lines));
  // The whole text is compared, so member order, camel case and written nulls are all part of the
  // contract: a hosted file carries "urls":null instead of leaving the member out, and a remote
  // one has hosted false with its list of URLs.
  const auto json = WebJson::Serialize(*mods->Index(), WebJsonOptions::Http());
  EXPECT_EQ(json, R"({"formatVersion":1,"packages":[{"kind":"loader","id":"modloader","hash":")" + loader.Hash +
                      R"(","files":[{"path":"@APPDATA/a.txt","size":0,"sha256":")" + kEmptySha +
                      R"(","hosted":true,"urls":null},{"path":"@GAME/b.dll","size":4,"sha256":")" + bSha +
                      R"(","hosted":true,"urls":null},{"path":"@GAME/big.pak","size":7,"sha256":")" + std::string(64, 'c') +
                      R"(","hosted":false,"urls":["https://cdn.example/big.pak"]}]}]})");
  EXPECT_TRUE(logged(Core::LogLevel::Warning,
                     "Ignoring {File} in the {ModloaderFolder} folder: only {Game} and {AppData} are installed"));
  // The two are b.dll and the empty a.txt. The stray file and remote-files.json are not counted,
  // and big.pak has no local copy to read.
  EXPECT_EQ(mods->FilesRead(), 2u);
  EXPECT_TRUE(fs::exists(dir_ / ".content-cache" / "hashes.json"));

  // A second start with unchanged files reads none of them.
  EXPECT_EQ(rebuild()->FilesRead(), 0u);
  // A broken cache: one warning, everything digested again.
  put(dir_ / ".content-cache" / "hashes.json", "{not json");
  // Cleared after the earlier starts, so the warning looked for below must come from the rebuild
  // that meets the broken cache.
  sink_->clear();
  EXPECT_EQ(rebuild()->FilesRead(), 2u);
  EXPECT_TRUE(logged(Core::LogLevel::Warning, "Could not read the file hash cache {CacheFile}, rehashing everything"));
  // The cache then holds exactly the files of the last rebuild, also when none was read:
  // one removed leaves it.
  const auto cacheText = [&] {
    // Opened anew on each call, so it shows what the latest rebuild left on disk.
    std::ifstream in(dir_ / ".content-cache" / "hashes.json", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  EXPECT_NE(cacheText().find("a.txt"), std::string::npos);
  fs::remove(dir_ / "modloader" / "@APPDATA" / "a.txt");
  // b.dll still has a valid entry, so nothing is read, yet the cache must be written again to lose
  // a.txt. Saving it only after a digest would leave the stale entry behind.
  EXPECT_EQ(rebuild()->FilesRead(), 0u);
  EXPECT_EQ(cacheText().find("a.txt"), std::string::npos);
  EXPECT_NE(cacheText().find("b.dll"), std::string::npos);
}

TEST_F(Content, CacheDigestsAgainWhenSizeOrWriteTimeChanged) {
  const auto file = dir_ / "modloader" / "@GAME" / "a.bin";
  const auto cacheFile = dir_ / ".content-cache" / "hashes.json";
  // Holds only while a.bin is the loader's single file: both at(0) calls rely on that.
  const auto loaderDigest = [](const ModManager& mods) { return mods.Index()->Packages.at(0).Files.at(0).Sha256; };
  put(file, "aaaa");
  ASSERT_EQ(rebuild()->FilesRead(), 1u);

  // Each row rewrites the same file: keepWriteTime puts the old time back after the write, and
  // digested says whether the rebuild is expected to read the file. The rows build on each other,
  // so their order matters.
  struct Change {
    const char* what;
    std::string content;
    bool keepWriteTime;
    bool digested;
  };
  const std::vector<Change> changes = {
      {"touched, same bytes", "aaaa", false, true},
      {"same length, other bytes, new time", "bbbb", false, true},
      {"other length, old time", "ccccc", true, true},
      // Nothing the status shows changed: the cache cannot tell, the old digest stays.
      {"same length, other bytes, old time", "ddddd", true, false},
  };
  // The digest the index should show now, carried from row to row. In the last row it stays that
  // of "ccccc" while the file already holds "ddddd".
  std::string digest = Sha256Hex("aaaa");
  for (const auto& c : changes) {
    SCOPED_TRACE(c.what);
    // Taken before put, which gives the file a new write time. The two seconds added for a changed
    // time make it differ even where the file system keeps times coarsely.
    const auto before = fs::last_write_time(file);
    put(file, c.content);
    fs::last_write_time(file, c.keepWriteTime ? before : before + std::chrono::seconds(2));
    auto mods = rebuild();
    EXPECT_EQ(mods->FilesRead(), c.digested ? 1u : 0u);
    if (c.digested) digest = Sha256Hex(c.content);
    EXPECT_EQ(loaderDigest(*mods), digest);
    // The blob is checked against what was digested (or looked up) now.
    const auto& blob = mods->Blobs().at(digest);
    // Size and time come from the file's present status even if the digest came from the cache. In
    // the last row both contents are 5 bytes long, so the size agrees although the digest is the
    // old one.
    EXPECT_EQ(blob.Size, static_cast<std::int64_t>(c.content.size()));
    EXPECT_EQ(blob.LastWriteTicks, ReadFileFacts(file.string()).LastWriteTicks);
    // The new facts were written: the next start reads nothing.
    EXPECT_EQ(rebuild()->FilesRead(), 0u);
  }

  // A damaged entry with the right size and time is digested again, never offered as it stands.
  const auto text = [&] {
    std::ifstream in(cacheFile, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }();
  // The replace below needs the digest to be found: with npos it would throw. This text is read
  // once and copied for each damage, so the damages do not add up.
  ASSERT_NE(text.find(digest), std::string::npos);
  std::string upper = digest;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // No digest at all, upper-case hex, 63 digits, and 64 letters that are not hex. Size and time in
  // the entry still match the file, so it is the form of the digest that makes the manager read it
  // again.
  for (const auto& damaged : {std::string(), upper, digest.substr(1), std::string(64, 'g')}) {
    SCOPED_TRACE(damaged);
    auto broken = text;
    broken.replace(broken.find(digest), digest.size(), damaged);
    put(cacheFile, broken);
    auto mods = rebuild();
    EXPECT_EQ(mods->FilesRead(), 1u);
    // Reading the file at last brings out its real content: until now the cache had kept the
    // digest of "ccccc" for it.
    EXPECT_EQ(loaderDigest(*mods), Sha256Hex("ddddd"));
  }
  // A cache written in another valid form (spacing, member order and case) is read all the same.
  const auto facts = ReadFileFacts(file.string());
  // The size is the 5 bytes of "ddddd" and the ticks are the file's own, so a reader that
  // understands this form finds a full match. The path goes in unescaped, which works as long as
  // it has no quote or backslash.
  put(cacheFile, "{\n  \"" + file.string() + "\": {\"sha256\": \"" + Sha256Hex("ddddd") +
                     "\", \"lastWriteTicks\": " + std::to_string(facts.LastWriteTicks) + ", \"SIZE\": 5}\n}\n");
  EXPECT_EQ(rebuild()->FilesRead(), 0u);
}

TEST_F(Content, ListingTakesFileLinksButNotFolderLinks) {
  put(dir_ / "elsewhere" / "target.dll", "target");
  put(dir_ / "elsewhere" / "inner" / "deep.txt", "deep");
  put(dir_ / "modloader" / "@GAME" / "a" / "b" / ".hidden", "h");
  fs::create_directories(dir_ / "modloader" / "@APPDATA");
  // Three links with three outcomes: a link to a file is listed under its own name with the
  // target's content, a linked folder is not entered, and a link to nothing is passed over without
  // failing the rebuild.
  fs::create_symlink(dir_ / "elsewhere" / "target.dll", dir_ / "modloader" / "@GAME" / "linked.dll");
  fs::create_directory_symlink(dir_ / "elsewhere" / "inner", dir_ / "modloader" / "@GAME" / "linkedFolder");
  fs::create_symlink(dir_ / "missing", dir_ / "modloader" / "@APPDATA" / "dangling");
  auto mods = rebuild();
  ASSERT_TRUE(mods->Index());
  std::map<std::string, std::string> files;
  for (const auto& f : mods->Index()->Packages.at(0).Files) files[f.Path] = f.Sha256;
  // A name that starts with a dot is listed like any other. deep.txt and the dangling link are
  // absent.
  EXPECT_EQ(files, (std::map<std::string, std::string>{{"@GAME/a/b/.hidden", Sha256Hex("h")},
                                                       {"@GAME/linked.dll", Sha256Hex("target")}}));
  EXPECT_EQ(rebuild()->FilesRead(), 0u);

  // A name clients cannot take under server/ still refuses the mod, though the file is never offered.
  put(dir_ / "mods" / "m" / "manifest.json", manifest("m"));
  put(dir_ / "mods" / "m" / "client" / "ok.pak", "ok");
  // A colon is legal in a file name here but not on Windows. Once this file is removed the same
  // mod is offered, so the name was the sole reason for the refusal.
  put(dir_ / "mods" / "m" / "server" / "bad:name.dll", "s");
  sink_->clear();
  mods = rebuild();
  EXPECT_TRUE(mods->ClientMods().empty());
  EXPECT_TRUE(logged(Core::LogLevel::Error, "Mod {ModId} in {ModDir} is not offered: {Reason}"));
  fs::remove(dir_ / "mods" / "m" / "server" / "bad:name.dll");
  EXPECT_EQ(rebuild()->ClientMods().size(), 1u);
}

TEST_F(Content, PackageRefusalsAndRemoteDeclarations) {
  auto cache = FileHashCache::Load(dir_ / "hashes.json", logger_);
  auto bytes = [](const std::string& t) { return std::make_shared<const std::string>(t); };
  // Gives the refusal's text, or an empty string when the package is accepted. Exceptions of other
  // types are not caught and fail the test.
  auto failure = [&](std::vector<LocalContentFile> locals, std::vector<MappedRemoteFile> remotes) -> std::string {
    try {
      ContentPackageBuilder::BuildAsync("mod", "m", locals, remotes, cache);
    } catch (const ContentPackageException& e) {
      return e.what();
    }
    return {};
  };
  // The message names the file that came second first. Order matters for the text, not for the
  // refusal.
  EXPECT_EQ(failure({{"A.txt", std::nullopt, bytes("1")}, {"a.TXT", std::nullopt, bytes("2")}}, {}),
            "'a.TXT' and 'A.txt' are the same file on Windows");
  const MappedRemoteFile remote{"x.pak", "https://h/x", Sha256Hex("xx"), 2};
  EXPECT_EQ(failure({}, {remote, {"X.pak", "https://h/y", Sha256Hex("xx"), 2}}), "remote file 'X.pak' is listed twice");
  // "xy" has the declared size of 2, so the digest alone gives the mismatch away.
  EXPECT_EQ(failure({{"X.PAK", std::nullopt, bytes("xy")}}, {remote}),
            "the local copy of remote file 'x.pak' does not match its sha256 and size");
  // The matching local copy and the remote declaration become one entry, hosted and still carrying
  // its URL. With y that makes two files, not three.
  const auto merged = ContentPackageBuilder::BuildAsync("mod", "m", {{"X.PAK", std::nullopt, bytes("xx")}, {"y", std::nullopt, bytes("xx")}},
                                                        {remote}, cache);
  ASSERT_EQ(merged.Package.Files.size(), 2u);
  EXPECT_TRUE(merged.Package.Files[0].Hosted);
  EXPECT_EQ(merged.Package.Files[0].Urls, std::vector<std::string>{"https://h/x"});
  EXPECT_EQ(merged.Blobs.size(), 1u);  // same content, one blob

  // Parses a document and maps its first entry. The "! " in front of a refusal keeps an error text
  // from being taken for a mapped path.
  auto map = [](const std::string& json) -> std::string {
    try {
      const auto doc = RemoteFilesDocument::Parse(json);
      return ContentPackageBuilder::MapRemoteFile(doc->RemoteFiles->at(0), &ModManager::MapModRemotePath).Path;
    } catch (const ContentPackageException& e) {
      return std::string("! ") + e.what();
    }
  };
  const std::string sha = std::string(64, 'A');
  // Accepted in spite of lower-case member names, a backslash, an upper-case digest and a size of
  // 0. The leading client/ is dropped, so clients see "x.pak".
  EXPECT_EQ(map(R"({"remotefiles":[{"path":"client\\x.pak","url":"http://h/x","sha256":")" + sha + R"(","size":0}]})"), "x.pak");
  EXPECT_EQ(map(R"({"RemoteFiles":[{"Path":"server/x","Url":"http://h/x","Sha256":")" + sha + R"(","Size":1}]})"),
            "! remote file 'server/x' is under server/, which clients never get");
  EXPECT_EQ(map(R"({"RemoteFiles":[{"Path":"x","Url":"ftp://h/x","Sha256":")" + sha + R"(","Size":1}]})"),
            "! remote file 'x' needs an absolute http or https url");
  EXPECT_EQ(map(R"({"RemoteFiles":[{"Path":"x","Url":"http://h/x","Sha256":"abc","Size":1}]})"),
            "! remote file 'x' needs a sha256 of 64 hex digits");
  // A size left out is refused rather than read as 0, which would be a valid size.
  EXPECT_EQ(map(R"({"RemoteFiles":[{"Path":"x","Url":"http://h/x","Sha256":")" + sha + R"("}]})"),
            "! remote file 'x' needs a non-negative size");
  // The name is matched without regard to case, as Windows would: after client/ is dropped,
  // "Manifest.json" would land on the generated manifest.json.
  EXPECT_EQ(map(R"({"RemoteFiles":[{"Path":"CLIENT/Manifest.json","Url":"http://h/x","Sha256":")" + sha + R"(","Size":1}]})"),
            "! remote file 'CLIENT/Manifest.json' would replace the mod's manifest.json");
  // With no path to quote, the message names no file. In the next case the path itself is bad, and
  // the text of the path rules is passed on unchanged.
  EXPECT_EQ(map(R"({"RemoteFiles":[null]})"), "! remote file: the entry is null");
  EXPECT_EQ(map(R"({"RemoteFiles":[{"Path":"a//b","Url":"http://h/x","Sha256":")" + sha + R"(","Size":1}]})"),
            "! remote file: 'a//b' has an empty, '.' or '..' segment");
}

TEST_F(Content, ModsDiscoveryLoadOrderAndServerOnlyDependencies) {
  put(dir_ / "modloader" / "@GAME" / "loader.dll", "L");
  // Version parts are compared as numbers. As text "1.10" would sort below the "1.9" that addon
  // asks for, and the load order would fail.
  put(dir_ / "mods" / "base" / "manifest.json", manifest("base", "1.10"));
  put(dir_ / "mods" / "base" / "client" / "base.pak", "pak");
  put(dir_ / "mods" / "base" / "readme.txt", "hello");
  put(dir_ / "mods" / "base" / "server" / "logic.dll", "secret");
  // Only the lower-case client/ is the folder whose prefix is dropped. This one is an ordinary
  // folder and keeps its name in the package.
  put(dir_ / "mods" / "base" / "Client" / "x", "capital");
  put(dir_ / "mods" / "addon" / "manifest.json",
      manifest("addon", "1.0", R"([{"UniqueId":"base","MinimumVersion":"1.9"},{"UniqueId":"logic","MinimumVersion":null}])"));
  put(dir_ / "mods" / "addon" / "client" / "addon.pak", "addon");
  // Has nothing but files under server/, which makes it a server-only mod: it is not offered, and
  // addon's dependency on it has to go from the client's manifest.
  put(dir_ / "mods" / "logic" / "manifest.json", manifest("logic"));
  put(dir_ / "mods" / "logic" / "server" / "s.dll", "s");
  // The trailing comma makes this invalid JSON. The next two parse as JSON but lack an id or hold
  // a null dependency; all three must drop out without stopping the other mods.
  put(dir_ / "mods" / "broken" / "manifest.json", R"({"UniqueId":"broken",})");
  put(dir_ / "mods" / "noid" / "manifest.json", R"({"Name":"x"})");
  put(dir_ / "mods" / "nulldep" / "manifest.json", R"({"UniqueId":"nd","Dependencies":[null]})");
  fs::create_directories(dir_ / "mods" / ".git");
  put(dir_ / "mods" / "clash" / "manifest.json", manifest("clash"));
  // Would end up at the same client path as the generated manifest, so the mod is listed but not
  // offered.
  put(dir_ / "mods" / "clash" / "client" / "manifest.json", "{}");
  auto mods = rebuild();

  // 1.10 satisfies a minimum of 1.9: the load order holds and puts base before addon.
  EXPECT_FALSE(logged(Core::LogLevel::Error, "No load order could be calculated, so mods are served in directory order"));
  // Keeps the order in which the mods are offered. By name addon would come before base, so base
  // standing first shows the dependency at work.
  std::vector<std::string> offered;
  for (const auto& [hash, m] : mods->ClientMods()) offered.push_back(*m.UniqueId);
  const auto basePos = std::find(offered.begin(), offered.end(), "base") - offered.begin();
  const auto addonPos = std::find(offered.begin(), offered.end(), "addon") - offered.begin();
  EXPECT_LT(basePos, addonPos);
  EXPECT_EQ(std::count(offered.begin(), offered.end(), "logic"), 0);
  EXPECT_EQ(std::count(offered.begin(), offered.end(), "clash"), 0);
  for (const auto& [hash, m] : mods->ClientMods()) {
    if (*m.UniqueId == "addon") {
      EXPECT_EQ(m.Dependencies.size(), 1u);  // the server-only one stripped
    }
  }
  // The full list keeps the manifest as written, with both dependencies. An empty hash marks a mod
  // that is known but not offered.
  for (const auto& [hash, m] : mods->AllMods()) {
    if (*m.UniqueId == "addon") {
      EXPECT_EQ(m.Dependencies.size(), 2u);
    }
    if (*m.UniqueId == "logic" || *m.UniqueId == "clash") {
      EXPECT_EQ(hash, "");
    }
  }
  EXPECT_EQ(mods->AllMods().size(), 4u);  // broken, noid, nulldep and .git are not listed
  EXPECT_TRUE(logged(Core::LogLevel::Information,
                     "Stripped {Count} server-only dependency(ies) from {ModId} for the client: {Dependencies}"));
  EXPECT_TRUE(logged(Core::LogLevel::Error, "Failed to parse manifest.json in {ModDir}"));
  EXPECT_TRUE(logged(Core::LogLevel::Warning, "{ModDir} does not contain a {ManifestFile}"));
  EXPECT_TRUE(logged(Core::LogLevel::Error, "Mod {ModId} in {ModDir} is not offered: {Reason}"));

  // index and base refer into the index of the present manager, so neither may be used once mods
  // is assigned again below.
  const auto& index = *mods->Index();
  const ContentPackage* base = nullptr;
  for (const auto& p : index.Packages) {
    if (p.Id == "base") base = &p;
  }
  ASSERT_NE(base, nullptr);
  std::vector<std::string> paths;
  for (const auto& f : base->Files) paths.push_back(f.Path);
  // Sorted by character code, so the capital C comes first. base.pak has lost its client/ prefix,
  // readme.txt from the mod's root is included, and server/logic.dll is not.
  EXPECT_EQ(paths, (std::vector<std::string>{"Client/x", "base.pak", "manifest.json", "readme.txt"}));

  // A minimum that is not met stops the load order; the mods are still offered in directory order.
  put(dir_ / "mods" / "addon" / "manifest.json", manifest("addon", "1.0", R"([{"UniqueId":"base","MinimumVersion":"1.11"}])"));
  sink_->clear();
  mods = rebuild();
  EXPECT_TRUE(logged(Core::LogLevel::Error, "Mod '{ModId}' requires '{DepId}' version {MinVer} or higher, but found {ActualVer}."));
  EXPECT_TRUE(logged(Core::LogLevel::Error, "No load order could be calculated, so mods are served in directory order"));
  // base and addon. A failed load order changes the sequence, not which mods are offered.
  EXPECT_EQ(mods->ClientMods().size(), 2u);
}

TEST_F(Content, RoutesServeIndexBlobsAndModsByCaller) {
  // 2000 equal characters of a compressible type, for the gzip and range cases. The png is of a
  // stored type and stays as it is.
  put(dir_ / "modloader" / "@GAME" / "data.json", std::string(2000, 'j'));
  put(dir_ / "modloader" / "@GAME" / "icon.png", "0123456789abcdef");
  put(dir_ / "mods" / "logic" / "manifest.json", manifest("logic"));
  put(dir_ / "mods" / "logic" / "server" / "s.dll", "s");
  // Its one dependency is a server-only mod, which is why the answer for a game ticket must show
  // an empty dependency list.
  put(dir_ / "mods" / "addon" / "manifest.json", manifest("addon", "1.0", R"([{"UniqueId":"logic"}])"));
  put(dir_ / "mods" / "addon" / "client" / "a.pak", "a");
  auto mods = rebuild();
  serve(mods);
  const HttpHeader game = gameToken(Core::Guid::newGuid().toString());

  EXPECT_EQ(call("GET", "/api/content/index").status, 401);
  const auto index = call("GET", "/api/content/index", {game});
  EXPECT_EQ(index.status, 200);
  EXPECT_EQ(index.response.body, WebJson::Serialize(*mods->Index(), WebJsonOptions::Http()));

  const auto png = Sha256Hex("0123456789abcdef");
  const auto json = Sha256Hex(std::string(2000, 'j'));
  auto blob = call("GET", "/api/content/blobs/" + png, {game, {"Accept-Encoding", "gzip"}});
  EXPECT_EQ(blob.status, 200);
  EXPECT_EQ(blob.response.headers.get("Content-Type"), "application/vnd.halyard.stored");
  // The address is the digest of the content, so what it names does not change and may be kept for
  // good.
  EXPECT_EQ(blob.response.headers.get("Cache-Control"), "private, max-age=31536000, immutable");
  EXPECT_FALSE(blob.response.headers.contains("Content-Encoding"));
  EXPECT_FALSE(blob.response.headers.contains("ETag"));
  const auto modified = std::string(*blob.response.headers.get("Last-Modified"));
  EXPECT_EQ(call("GET", "/api/content/blobs/" + png, {game, {"If-Modified-Since", modified}}).status, 304);
  // Ranges count the bytes of the plain file, so a partial answer is not compressed even though
  // the client takes gzip. The file has 2000 bytes, so a range starting at 5000 gives 416.
  const auto part = call("GET", "/api/content/blobs/" + json, {game, {"Range", "bytes=0-9"}, {"Accept-Encoding", "gzip"}});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body(), std::string(10, 'j'));
  EXPECT_FALSE(part.response.headers.contains("Content-Encoding"));
  EXPECT_EQ(call("GET", "/api/content/blobs/" + json, {game, {"Range", "bytes=5000-"}}).status, 416);
  const auto whole = call("GET", "/api/content/blobs/" + json, {game, {"Accept-Encoding", "gzip"}});
  EXPECT_EQ(whole.response.headers.get("Content-Type"), "application/octet-stream");
  EXPECT_EQ(whole.response.headers.get("Content-Encoding"), "gzip");
  // The route looks the digest up exactly as written in the index: upper case finds nothing,
  // although it passes as a well-formed digest elsewhere.
  std::string upper = png;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(call("GET", "/api/content/blobs/" + upper, {game}).status, 404);
  EXPECT_EQ(call("GET", "/api/content/blobs/..%2F..%2Fetc%2Fpasswd", {game}).status, 404);

  // The generated manifest is a blob in memory, without Last-Modified.
  std::string manifestSha;
  // addon is the one mod offered and the loader has no manifest, so there is a single match. With
  // a second offered mod the last one found would win.
  for (const auto& p : mods->Index()->Packages) {
    for (const auto& f : p.Files) {
      if (f.Path == "manifest.json") manifestSha = f.Sha256;
    }
  }
  const auto generated = call("GET", "/api/content/blobs/" + manifestSha, {game});
  EXPECT_EQ(generated.status, 200);
  EXPECT_NE(generated.body().find("\"UniqueId\": \"addon\""), std::string::npos) << generated.body();
  EXPECT_FALSE(generated.response.headers.contains("Last-Modified"));

  // Mods by caller: a game ticket sees offered mods with client manifests, a panel user every mod.
  const auto forGame = call("GET", "/api/mods", {game}).response.body;
  EXPECT_EQ(forGame.find("logic\",\"name"), std::string::npos);
  EXPECT_NE(forGame.find(R"("uniqueId":"addon")"), std::string::npos);
  EXPECT_NE(forGame.find(R"("dependencies":[])"), std::string::npos);
  EXPECT_TRUE(forGame.starts_with(R"({"loaderVersion":null,"mods":[{"hash":")"));
  const auto admin = addUser(Core::Guid::newGuid().toString(), true);
  // The trailing slash reaches the same route. The panel's cookie stands in for the game ticket,
  // and the answer then includes logic with its empty hash.
  const auto forPanel = call("GET", "/api/mods/", {{"Cookie", signIn(admin)}}).response.body;
  EXPECT_NE(forPanel.find(R"({"hash":"","uniqueId":"logic")"), std::string::npos) << forPanel;

  // A hosted file changed since it was digested: 404 and one warning, however often it is asked for.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // Again 16 bytes, so the size does not give the change away. The write time does, and the pause
  // above makes sure it differs from the one recorded.
  put(dir_ / "modloader" / "@GAME" / "icon.png", "0123456789ABCDEF");
  sink_->clear();
  EXPECT_EQ(call("GET", "/api/content/blobs/" + png, {game}).status, 404);
  EXPECT_EQ(call("GET", "/api/content/blobs/" + png, {game}).status, 404);
  std::size_t warnings = 0;
  for (const auto& e : sink_->events()) warnings += e.messageTemplate.starts_with("Hosted file {File} changed");
  EXPECT_EQ(warnings, 1u);
}

TEST_F(Content, ServerCardPageAssetsAndLimits) {
  const auto card = dir_ / "branding" / "card";
  // Made before the card folder exists. The files put there later are found all the same, so the
  // service must look at the disk when asked and not just when it is made.
  auto cardService = std::make_shared<ServerCard>(logger_, dir_);
  build();
  services_->Card = cardService;
  // Made anew after Card is set, so that the routes are mapped with the card service in place.
  app_ = std::make_shared<WebApplication>(WebApplicationSettings{}, logger_, clock_);
  ConfigureAuthentication(*app_, *services_, std::make_shared<HeaderTicketScheme>());
  EndpointExtensions::MapAllEndpoints(*app_, services_);

  EXPECT_EQ(call("GET", "/api/card").status, 404);
  put(card / "logo.PNG", "png");
  put(card / "notes.txt", "no");
  put(card / "fonts" / "a.woff2", "font");
  put(card / "sub" / "index.html", "<p>not the page</p>");
  put(dir_ / "outside.png", "secret");
  fs::create_symlink(dir_ / "outside.png", card / "link.png");
  sink_->clear();
  cardService->CheckLimits();
  EXPECT_TRUE(logged(Core::LogLevel::Warning, "The {Folder} folder has no {Index}, so the server has no card"));
  EXPECT_EQ(call("GET", "/api/card/files/logo.PNG").status, 200);  // images still served without a page

  // Exactly at the limit, which is still allowed; one byte more, further down, brings the warning.
  // The image is one byte over the limit for an asset, yet all assets together stay below 8 MiB,
  // so there is no warning about the sum.
  put(card / "index.html", std::string(ServerCard::kPageLimit, 'x'));
  put(card / "big.webp", std::string(ServerCard::kAssetLimit + 1, 'w'));
  sink_->clear();
  cardService->CheckLimits();
  EXPECT_FALSE(logged(Core::LogLevel::Warning, "{Folder}/{Index} is over the launcher's limit of 256 KiB, so the launcher shows no card"));
  EXPECT_TRUE(logged(Core::LogLevel::Warning, "{Folder}/{File} is not an image or font the launcher accepts, so it is not served"));
  EXPECT_TRUE(logged(Core::LogLevel::Warning,
                     "{Folder}/{File} is over the launcher's limit of 2 MiB per asset, so the card shows without it"));
  EXPECT_FALSE(logged(Core::LogLevel::Warning, "The card's assets add up to over the launcher's limit of 8 MiB, so some will not show"));
  put(card / "index.html", std::string(ServerCard::kPageLimit + 1, 'x'));
  sink_->clear();
  cardService->CheckLimits();
  EXPECT_TRUE(logged(Core::LogLevel::Warning, "{Folder}/{Index} is over the launcher's limit of 256 KiB, so the launcher shows no card"));

  // The page is now one byte over the launcher's limit and is still served: the limits lead to
  // warnings, not refusals.
  const auto page = call("GET", "/api/card");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.response.headers.get("Content-Type"), "text/html; charset=utf-8");
  // A client may keep the page but has to ask again before using it, and the If-Modified-Since
  // request below then gets a 304 while it is unchanged.
  EXPECT_EQ(page.response.headers.get("Cache-Control"), "no-cache");
  EXPECT_EQ(call("GET", "/api/card", {{"If-Modified-Since", std::string(*page.response.headers.get("Last-Modified"))}}).status, 304);
  struct Case {
    const char* path;
    int status;
    const char* type;
  };
  // An encoded backslash works as a slash, but a ".." segment is refused even where the path would
  // end inside the card folder, as with "fonts/../logo.PNG". Links are not served, and index.html
  // has no address under files/.
  const std::vector<Case> cases = {
      {"logo.PNG", 200, "image/png"},        {"fonts/a.woff2", 200, "font/woff2"},
      {"fonts%5Ca.woff2", 200, "font/woff2"}, {"notes.txt", 404, nullptr},
      {"index.html", 404, nullptr},          {"sub/index.html", 404, nullptr},
      {"../../outside.png", 404, nullptr},   {"..%2F..%2Foutside.png", 404, nullptr},
      {"link.png", 404, nullptr},            {"fonts/../logo.PNG", 404, nullptr},
      {"missing.png", 404, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // Asks for one byte and expects 200, not 206: this route answers with the whole file whatever
    // the range.
    const auto answer = call("GET", std::string("/api/card/files/") + c.path, {{"Range", "bytes=0-0"}});
    EXPECT_EQ(answer.status, c.status);
    if (c.type) {
      EXPECT_EQ(answer.response.headers.get("Content-Type"), c.type);
    }
  }
}

TEST_F(Content, RemoteFileCheckWarnsPerUrl) {
  // Answers 5 bytes for any path except /gone. The declared sizes below are chosen against that 5.
  struct Files : IHttpHandler {
    void handle(HttpRequest& request, HttpResponse& response) override {
      if (request.path == "/gone") {
        response.status = 404;
      } else {
        response.setText(200, "12345", "application/octet-stream");
      }
    }
  };
  HttpServerOptions options;
  options.listenAddress = "127.0.0.1";
  HttpServer server(options, std::make_shared<Files>(), Core::Logger());
  server.start();
  const std::string base = "http://127.0.0.1:" + std::to_string(server.port());
  ContentIndex index;
  // Each URL of a file is checked, not just the first: a.pak is fine at /ok (5 bytes) and gone at
  // the other. b.pak declares 7 and gets 5, c.pak relies on nothing listening at port 9, and d.pak
  // is hosted with no URLs, so there is nothing to ask.
  index.Packages.push_back({"mod", "m", "h",
                            {{"a.pak", 5, "x", false, std::vector<std::string>{base + "/ok", base + "/gone"}},
                             {"b.pak", 7, "y", false, std::vector<std::string>{base + "/short"}},
                             {"c.pak", 1, "z", false, std::vector<std::string>{"http://127.0.0.1:9/closed"}},
                             {"d.pak", 1, "w", true, std::nullopt}}});
  RemoteFileChecker checker(logger_);
  // An empty stop token never asks for a stop, so the check runs to its end. It has to be done
  // before the server stops, or the first two files would be reported as unreachable too.
  checker.CheckAsync(index, std::stop_token());
  server.stop();
  std::vector<std::string> templates;
  for (const auto& e : sink_->events()) {
    if (e.level == Core::LogLevel::Warning) templates.push_back(e.messageTemplate);
  }
  // The warnings come in the order of the index. /ok and the hosted file add none, which leaves
  // three.
  EXPECT_EQ(templates, (std::vector<std::string>{"Remote file {Path} of {Id} answers {Status} at {Url}",
                                                 "Remote file {Path} of {Id} is {Length} bytes at {Url}, but its entry says {Size}",
                                                 "Could not reach remote file {Path} of {Id} at {Url}: {Reason}"}));
}
