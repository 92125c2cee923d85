/*
 * Checks how a file name's extension is turned into a media type, with the built-in table alone,
 * with globs2 or mime.types files over it, and through the process-wide table. A test writes its
 * type files into a temporary directory, hands their paths to a MediaTypes (globs2 candidates
 * first, mime.types files second) and compares the answers by name. The table reads its files at
 * the first lookup, not when it is built, so a file must be in place and its directory must still
 * exist by then. The last test reuses the table to see which type strings are accepted and in what
 * form they are stored.
 */
#include "content/media_types.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "http/header.h"

namespace tovrin {
namespace {

namespace fs = std::filesystem;

// A directory of its own per test, removed with everything in it.
class TempDir {
 public:
  // mkdtemp overwrites the six X's in place, so it needs a writable buffer that already holds the
  // whole template. path_ is set only after it succeeds; if the constructor throws, the destructor
  // does not run, and there is no directory to remove.
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "tovrin-media-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  // The error_code overload reports a failed removal through ec instead of throwing, which matters
  // because an exception leaving a destructor would end the process.
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  // The stream is a temporary, closed at the end of its statement, so the content is in the file
  // before the path is returned. Opening truncates: a second call with the same name replaces the
  // content, which FilledOnceAtTheFirstLookupNotBefore relies on.
  std::string file(const std::string& name, const std::string& content) const {
    std::string p = (path_ / name).string();
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }
  // Only forms the path and creates nothing, so a later file() call with the same name can make it
  // exist.
  std::string missing(const std::string& name) const { return (path_ / name).string(); }

 private:
  fs::path path_;
};

// An empty type means that the table must have no answer for the name.
struct NameCase {
  const char* baseName;
  std::optional<std::string_view> type;
};

// An empty optional equals only another empty one, so a lookup answering with an empty string
// would fail a kNone case.
void expectTypes(const MediaTypes& table, const std::vector<NameCase>& cases) {
  for (const NameCase& c : cases) EXPECT_EQ(table.typeByName(c.baseName), c.type) << c.baseName;
}

constexpr std::nullopt_t kNone = std::nullopt;

// With both path lists empty, only the built-in entries can answer. The extension starts at the
// last dot: "archive.tar.gz" is looked up as ".gz", while "html" has no dot and "trailing." has
// nothing after it, so neither finds a type. Letter case does not matter here, as "Photo.JpEg"
// shows.
TEST(MediaTypesTest, BuiltInTableByExtension) {
  MediaTypes builtIn({}, {});
  expectTypes(builtIn, {
                           {"index.html", "text/html; charset=utf-8"},
                           {"PAGE.HTML", "text/html; charset=utf-8"},
                           {"Photo.JpEg", "image/jpeg"},
                           {"archive.tar.gz", "application/gzip"},
                           {"a.b.c.css", "text/css; charset=utf-8"},
                           {"app.mjs", "text/javascript; charset=utf-8"},
                           {"module.wasm", "application/wasm"},
                           {"favicon.ico", "image/vnd.microsoft.icon"},
                           {"sound.wav", "audio/wav"},
                           {"slides.pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
                           {"feed.xsl", "text/xml; charset=utf-8"},
                           {"clip.opus", "audio/ogg"},
                           {"tool.com", "application/octet-stream"},
                           {"invite.ics", "text/calendar; charset=utf-8"},
                           {".html", "text/html; charset=utf-8"},  // a dot-file is its own extension
                           {".profile", kNone},
                           {"README", kNone},
                           {"trailing.", kNone},
                           {"", kNone},
                           {"notes.md", kNone},
                           {"html", kNone},
                       });
}

// Only a pattern of "*." and a plain extension counts. The names "x.q?", "x.a*b" and "x.[ch]"
// spell out their patterns literally, so they would find a type if a wildcard were stored as
// ordinary text. Malformed lines are passed over without ending the read, since the ones after
// them still take effect.
TEST(MediaTypesTest, Globs2LinesAndPrecedence) {
  TempDir dir;
  std::string globs2 = dir.file("globs2",
                                "# comment:text/x-comment:*.cmt\n"
                                "50:text/markdown:*.md\n"
                                "40:text/x-other:*.md\n"           // an earlier line wins
                                "50:text/plain:*.html\n"           // the built-in entry wins
                                "50:application/x-foo:*.foo:cs\n"  // further fields are fine
                                "50:application/x-q:*.q?\n"
                                "50:application/x-star:*.a*b\n"
                                "50:application/x-class:*.[ch]\n"
                                "50:application/x-dot:*.\n"
                                "50:application/x-plain:name.txt2\n"
                                ":application/x-noweight:*.now\n"
                                "#50:application/x-hash:*.hash\n"
                                "50:application/x-two\n"
                                "50:not a type:*.bad\n"
                                "50:text/x-latin;charset=latin1:*.lat\n"
                                "50:TEXT/X-Upper:*.up\n"
                                "50:image/x-crlf:*.crlf\r\n"
                                "50:text/x-c++src:*.C:cs\n"
                                "50:text/x-csrc:*.c\n"
                                "50:application/x-last:*.last");  // no final line feed
  std::string mimeTypes = dir.file("mime.types", "application/x-mt md mdx\n");
  // The first globs2 path does not exist, so the table has to move on to the second. The
  // mime.types file is there to be ignored: its "mdx" would be found if it were read as well.
  MediaTypes table({dir.missing("local-globs2"), globs2}, {mimeTypes});
  // The "*.C" line stands before "*.c", so if both were stored under one lower-case key, the
  // earlier would win and "main.c" would come out as C++. "README.MD" has no exact entry and is
  // found by its lower-case form.
  expectTypes(table, {
                         {"README.md", "text/markdown; charset=utf-8"},
                         {"README.MD", "text/markdown; charset=utf-8"},
                         {"index.html", "text/html; charset=utf-8"},
                         {"x.foo", "application/x-foo"},
                         {"x.q?", kNone},
                         {"x.qa", kNone},
                         {"x.a*b", kNone},
                         {"x.[ch]", kNone},
                         {"name.txt2", kNone},
                         {"x.now", kNone},
                         {"x.hash", kNone},
                         {"x.cmt", kNone},
                         {"x.bad", kNone},
                         {"x.lat", "text/x-latin; charset=latin1"},
                         {"x.up", "text/x-upper; charset=utf-8"},
                         {"x.crlf", "image/x-crlf"},
                         {"x.last", "application/x-last"},
                         // mime.types is not read when a globs2 file opens.
                         {"x.mdx", kNone},
                         // The exact view decides before the lower-case one.
                         {"main.c", "text/x-csrc; charset=utf-8"},
                         {"main.C", "text/x-c++src; charset=utf-8"},
                     });
}

// "a.one" alone would prove little, since an earlier line wins even within one file. "a.two" is
// only in the second file, so it would get a type if both were read.
TEST(MediaTypesTest, OnlyTheFirstGlobs2ThatOpensIsRead) {
  TempDir dir;
  std::string first = dir.file("first", "50:application/x-first:*.one\n");
  std::string second = dir.file("second", "50:application/x-second:*.one\n50:application/x-second:*.two\n");
  MediaTypes table({first, second}, {});
  expectTypes(table, {{"a.one", "application/x-first"}, {"a.two", kNone}});
}

// Unlike globs2, a mime.types entry replaces the built-in one, so "html" becomes text/x-site while
// "htm", which is not listed, keeps its built-in type. Between files the later entry wins: "ggg"
// is application/x-a-overridden nowhere, but application/x-later.
TEST(MediaTypesTest, MimeTypesFilesWhenNoGlobs2Opens) {
  TempDir dir;
  // The literals with \xA4 and \x84 are split because a hex escape takes in every hex digit that
  // follows, and the letters "bc" are hex digits too.
  std::string first = dir.file("mime.types",
                               "# comment\n"
                               "text/x-site html\n"
                               "application/x-a aaa # trailing comment bbb\n"
                               "application/x-lonely\n"
                               "#application/x-c ccc\n"
                               "bad/type/x ddd\n"
                               "text/x-umlaut \xC3\xA4"
                               "bc\n"
                               "application/x-tab\teee\t\tfff\r\n"
                               "application/x-overridden ggg\n");
  std::string second = dir.file("apache.types", "application/x-later ggg\n");
  // The mime.types list is used because neither globs2 path opens. The absent file in its middle
  // is skipped and does not keep the one after it from being read.
  MediaTypes table({dir.missing("g1"), dir.missing("g2")}, {first, dir.missing("absent.types"), second});
  expectTypes(table, {
                         {"index.html", "text/x-site; charset=utf-8"},
                         {"INDEX.HTML", "text/x-site; charset=utf-8"},
                         {"x.htm", "text/html; charset=utf-8"},
                         {"x.aaa", "application/x-a"},
                         {"x.bbb", kNone},
                         {"x.lonely", kNone},
                         {"x.ccc", kNone},
                         {"x.ddd", kNone},
                         {"x.\xC3\xA4"
                          "bc",
                          "text/x-umlaut; charset=utf-8"},
                         {"X.\xC3\x84"
                          "BC",
                          "text/x-umlaut; charset=utf-8"},  // Ä through the lower-case view
                         {"x.eee", "application/x-tab"},
                         {"x.fff", "application/x-tab"},
                         {"x.ggg", "application/x-later"},
                     });
}

// The file is missing when the table is built, so finding "a.early" shows that reading waits for a
// lookup. The rewrite then drops that line and adds "late", yet the answers stay those of the
// first read.
TEST(MediaTypesTest, FilledOnceAtTheFirstLookupNotBefore) {
  TempDir dir;
  std::string path = dir.missing("globs2");
  MediaTypes table({path}, {});
  dir.file("globs2", "50:application/x-early:*.early\n");  // written after construction
  EXPECT_EQ(table.typeByName("a.early"), "application/x-early");
  dir.file("globs2", "50:application/x-late:*.late\n");
  EXPECT_EQ(table.typeByName("a.late"), kNone);
  EXPECT_EQ(table.typeByName("a.early"), "application/x-early");
}

// The extension asked for is on the last of 2000 lines, so a thread let in while another is still
// filling the table would most likely find nothing.
TEST(MediaTypesTest, ConcurrentFirstLookupsSeeTheWholeTable) {
  TempDir dir;
  std::string globs2;
  for (int i = 0; i < 2000; ++i) globs2 += "50:application/x-" + std::to_string(i) + ":*.e" + std::to_string(i) + "\n";
  MediaTypes table({dir.file("globs2", globs2)}, {});
  std::vector<std::thread> threads;
  std::vector<std::optional<std::string_view>> seen(8);
  // t is captured by value because the loop changes it while threads run. seen already has its
  // eight elements, so each thread writes its own one without a lock, and the joins come before
  // any is read.
  for (size_t t = 0; t < 8; ++t) threads.emplace_back([&, t] { seen[t] = table.typeByName("z.e1999"); });
  for (std::thread& t : threads) t.join();
  for (const auto& s : seen) EXPECT_EQ(s, "application/x-1999");
}

// The equal addresses show that both calls give the same table, not one built anew per call.
TEST(MediaTypesTest, SystemTableKeepsTheBuiltInHtmlType) {
  // Holds on any host: globs2 never replaces a built-in entry, and a
  // mime.types html entry of text/html gains the same charset.
  EXPECT_EQ(&systemMediaTypes(), &systemMediaTypes());
  EXPECT_EQ(typeByName("index.html"), "text/html; charset=utf-8");
  EXPECT_EQ(typeByName("README"), kNone);
}

// The thread's last answer is given again only for the same extension: in
// any order of names, each gets the system table's own answer.
TEST(MediaTypesTest, TheLastAnswerKeptIsForItsExtensionOnly) {
  // Neighbours with one extension, such as "a.css" and "b.css", can reuse the kept answer, and so
  // can "y.nosuchx" and "z.nosuchx", where the answer is that there is none. Coming back to
  // "a.css" after other names shows that an answer kept for another extension is not given for it.
  const char* names[] = {"a.css",
                         "b.css",
                         "c.CSS",
                         "a.css",
                         "index.html",
                         "x.htm",
                         "README",
                         "a.css",
                         "y.nosuchx",
                         "z.nosuchx",
                         "w.css",
                         "archive.tar.gz",
                         "t.gz",
                         "a.longer-extension-than-sixteen",
                         "b.longer-extension-than-sixteen",
                         "a.css",
                         "",
                         ".",
                         "a.",
                         ".css",
                         "a.css"};
  for (const char* name : names) EXPECT_EQ(typeByName(name), systemMediaTypes().typeByName(name)) << name;
}

// Type, subtype and parameter names become lower case, while values keep theirs: "text/plain ;
// Charset=x" gives "text/plain; charset=x". Quotes go when the value can stand without them, so
// "tok" loses them, but an empty value or one with a space keeps them. Parameters stay in their
// order, and x=1 with X=2 is refused because the names are equal once lower-cased.
TEST(MediaTypesTest, CanonicalMediaType) {
  struct Case {
    std::string_view in;
    std::optional<std::string_view> out;
  };
  // In the "a/b\r" case the carriage return ends up before the colon of the globs2 line, not at
  // the line's end, so it is part of the type and makes it invalid.
  const Case cases[] = {
      {"text/plain", "text/plain"},
      {"Text/HTML", "text/html"},
      {"application/vnd.ms-excel", "application/vnd.ms-excel"},
      {"text/plain;charset=UTF-8", "text/plain; charset=UTF-8"},
      {"text/plain ; Charset=x", "text/plain; charset=x"},
      {"a/b; q=\"x y\"", "a/b; q=\"x y\""},
      {"a/b; q=\"tok\"", "a/b; q=tok"},
      {"a/b; q=\"\"", "a/b; q=\"\""},
      {"a/b; q=\"a\\\"b\\\\\"", "a/b; q=\"a\\\"b\\\\\""},
      {"a/b; q=\"\\x\"", "a/b; q=x"},
      {"a/b; y=2; x=1", "a/b; y=2; x=1"},
      {"a/b;", "a/b"},
      {"", kNone},
      {"text", kNone},
      {"text/", kNone},
      {"/plain", kNone},
      {"text/plain/x", kNone},
      {"te xt/plain", kNone},
      {"text/pl@in", kNone},
      {"a/b q=1", kNone},
      {"a/b; q", kNone},
      {"a/b; q=", kNone},
      {"a/b; =1", kNone},
      {"a/b; q = 1", kNone},
      {"a/b; q=\"open", kNone},
      {"a/b; q=\"ctl\x01\"", kNone},
      {"a/b; x=1; X=2", kNone},
      {"a/b; q=\"x\ty\"", "a/b; q=\"x\ty\""},
      {" a/b \t", "a/b"},
      {"a/b\r", kNone},
      {"a/b; q=\"x\ry\"", kNone},
  };
  // Each case is the type of an extension of its own in a globs2 file; the
  // table stores the canonical form, and a text type without a charset of
  // its own gains "; charset=utf-8" there (as Globs2LinesAndPrecedence shows).
  TempDir dir;
  std::string globs2;
  for (size_t i = 0; i < std::size(cases); ++i) {
    // A colon ends a globs2 field and a line feed ends the line, so a case with either would test
    // something other than its own text.
    ASSERT_EQ(cases[i].in.find_first_of(":\n"), std::string_view::npos) << "a globs2 line cannot carry " << cases[i].in;
    globs2 += "50:" + std::string(cases[i].in) + ":*.case" + std::to_string(i) + "\n";
  }
  MediaTypes table({dir.file("globs2", globs2)}, {});
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    // This is a string of its own because the charset may be appended: "text/plain" is expected as
    // "text/plain; charset=utf-8", while "text/plain;charset=UTF-8" keeps the charset it came
    // with.
    std::optional<std::string> stored;
    if (c.out) stored = std::string(*c.out);
    if (stored && stored->starts_with("text/") && stored->find("; charset=") == std::string::npos)
      *stored += "; charset=utf-8";
    const std::optional<std::string_view> type = table.typeByName("x.case" + std::to_string(i));
    EXPECT_EQ(type, stored) << c.in;
    // The site sets a type of the table as a value that needs no cleaning.
    if (type) {
      EXPECT_TRUE(ServerValue::needsNoCleaning(*type)) << c.in;
    }
  }
}

}  // namespace
}  // namespace tovrin
