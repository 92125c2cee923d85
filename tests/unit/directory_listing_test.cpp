// The directory listing made in steps and in passes: whatever the window, the
// step sizes and the way the reply leaves, the bytes are those of the page
// written at once.
#include "content/directory_listing.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "content/listing_budget.h"
#include "http/framing.h"
#include "http/request.h"
#include "http/response.h"
#include "http/url.h"
#include "route/html.h"
#include "support/descriptors.h"
#include "support/framed.h"
#include "support/parsed_request.h"

namespace tovrin {
namespace {

using testing::flattenSegments;
using testing::framedSteps;

namespace fs = std::filesystem;

std::string listingLinkTarget(std::string_view shownName) {
  std::string target;
  appendListingLinkTarget(target, shownName);
  return target;
}

const std::string kDate = "Wed, 01 Jan 2025 00:00:00 GMT";

Request request(const std::string& method, int minor = 1) {
  return testing::parsedRequest(method, "/d/", {}, minor == 0 ? "HTTP/1.0" : "HTTP/1.1");
}

// A directory whose names sort in ways a byte comparison must get right:
// upper before lower case, "a" (a directory) before "a-b", bytes above 0x7F
// last, and names that need escaping in the link or the text.
class ListingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char templ[] = "/tmp/tovrin-listing-XXXXXX";
    ASSERT_NE(::mkdtemp(templ), nullptr);
    dir_ = templ;
    for (const char* n : {"a", "Zeta", "sub dir", "x:y"}) {
      fs::create_directory(dir_ + "/" + n);
      entries_.push_back({n, true});
    }
    std::vector<std::string> files = {"a-b", "B.txt", "a b?.txt", "<tag>&'\"", "\xc3\xa9t\xc3\xa9", ".hidden", "%25"};
    for (int i = 0; i < 150; ++i) files.push_back("file-" + std::to_string(i * 7919 % 1000) + ".txt");
    for (const std::string& n : files) {
      std::ofstream(dir_ + "/" + n) << "x";
      entries_.push_back({n, false});
    }
    std::sort(entries_.begin(), entries_.end());
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The page, worked out here from the names alone.
  std::string expectedBody() const {
    std::string body = "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
    for (const auto& [name, isDir] : entries_) {
      std::string shown = name + (isDir ? "/" : "");
      body += "<a href=\"" + listingLinkTarget(shown) + "\">" + htmlEscape(shown) + "</a>\n";
    }
    return body + "</pre>\n";
  }

  UniqueFd openDir() const { return UniqueFd(::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); }

  // The reply framed at once, after finish().
  std::string wholeReply(const Request& r, const ListingLimits& limits) const {
    ReplyRecord reply(r);
    ResponseWriter w(reply);
    serveDirectoryListing(w, openDir(), "d", limits);
    reply.finish();
    return flattenSegments(frameResponse(reply, UnreadBodyOutcome{}, kDate).segments);
  }

  // The reply as the connection sends it: a step at a time, each step's
  // pieces framed and dropped before the next.
  std::string steppedReply(const Request& r, const ListingLimits& limits) const {
    ReplyRecord reply(r);
    ResponseWriter w(reply);
    serveDirectoryListing(w, openDir(), "d", limits);
    return framedSteps(reply, UnreadBodyOutcome{}, kDate);
  }

  std::string dir_;
  std::vector<std::pair<std::string, bool>> entries_;
};

// The body of a chunked reply with its framing taken off.
std::string unchunk(const std::string& wire) {
  size_t p = wire.find("\r\n\r\n") + 4;
  std::string body;
  for (;;) {
    size_t eol = wire.find("\r\n", p);
    size_t n = std::stoul(wire.substr(p, eol - p), nullptr, 16);
    if (n == 0) return body;
    body += wire.substr(eol + 2, n);
    p = eol + 2 + n + 2;
  }
}

TEST_F(ListingTest, EveryWindowAndStepSizeGivesTheSameBytes) {
  const Request get = request("GET");
  const std::string reference = wholeReply(get, ListingLimits{});
  ASSERT_NE(reference.find("Transfer-Encoding: chunked\r\n\r\n"), std::string::npos) << reference.substr(0, 300);
  EXPECT_EQ(unchunk(reference), expectedBody());

  struct Case {
    size_t window, entries, bytes, inHandler;
    size_t sorted = ListingLimits{}.sortedAtOnce;
    bool grow = false;  // room from a budget for every name left after the first window
  };
  // Windows from one name per pass up to all of them; steps of one entry or
  // one line; everything left to the connection, or all done in the handler;
  // the names of a pass sorted at once or handed out through a heap.
  const Case cases[] = {{1, 1, 1, 0},
                        {40, 3, 100, 1},
                        {300, 7, 1, 2},
                        {1000, 1024, 16384, 0},
                        {4000, 2, 5000, 8},
                        {512 * 1024, 1, 1, 1000},
                        {100, 1024, 16384, 1000},
                        {300, 7, 1, 2, 0},
                        {512 * 1024, 1024, 16384, 8, 1},
                        {1, 1, 1, 0, 4096, true},
                        {40, 3, 100, 1, 4096, true},
                        {300, 7, 1, 2, 0, true},
                        {300, 1024, 16384, 0, 1, true},
                        {1000, 2, 5000, 8, 16, true}};
  ListingBudget budget(64 << 20);
  for (const Case& c : cases) {
    ListingLimits limits{c.window, c.entries, c.bytes, c.inHandler, c.sorted};
    if (c.grow) limits.budget = &budget;
    SCOPED_TRACE("window " + std::to_string(c.window) + ", entries " + std::to_string(c.entries) + ", bytes " +
                 std::to_string(c.bytes) + ", in handler " + std::to_string(c.inHandler) + ", sorted at once " +
                 std::to_string(c.sorted) + (c.grow ? ", grown" : ""));
    EXPECT_EQ(wholeReply(get, limits), reference);
    EXPECT_EQ(steppedReply(get, limits), reference);
    EXPECT_EQ(budget.held(), 0u);  // every listing gave its room back
  }
}

TEST_F(ListingTest, SteppedRepliesKeepTheFramingOfEachVersionAndMethod) {
  const ListingLimits small{64, 2, 10, 0};
  for (const Request& r : {request("GET", 0), request("HEAD"), request("HEAD", 0), request("POST")}) {
    SCOPED_TRACE(r.method + " 1." + std::to_string(r.protoMinor));
    const std::string reference = wholeReply(r, ListingLimits{});
    EXPECT_EQ(steppedReply(r, small), reference);
    EXPECT_EQ(wholeReply(r, small), reference);
  }
  // HTTP/1.0 gets the page without a length, ended by the close.
  const std::string old = wholeReply(request("GET", 0), ListingLimits{});
  EXPECT_EQ(old.find("Content-Length"), std::string::npos);
  EXPECT_EQ(old.substr(old.find("\r\n\r\n") + 4), expectedBody());
  // HEAD gets the header block of the GET, without body or chunking.
  const std::string head = wholeReply(request("HEAD"), ListingLimits{});
  EXPECT_EQ(head.substr(head.size() - 4), "\r\n\r\n");
  EXPECT_EQ(head.find("Transfer-Encoding"), std::string::npos);
}

TEST_F(ListingTest, NamesAddedOrRemovedBetweenPassesNeverRepeatOrUnsort) {
  // One name per pass, and the directory changes after the page has begun.
  const Request get = request("GET");
  ReplyRecord reply(get);
  ResponseWriter w(reply);
  serveDirectoryListing(w, openDir(), "d", ListingLimits{1, 1000, 1, 0});
  while (reply.producerPending() && !w.statusSent()) reply.runProducerStep();
  std::ofstream(dir_ + "/zzz-late") << "x";  // above every name: listed
  std::ofstream(dir_ + "/!early") << "x";    // below the first name written ("%25"): not listed
  fs::remove(dir_ + "/sub dir");
  reply.finish();
  const std::string body = unchunk(flattenSegments(frameResponse(reply, UnreadBodyOutcome{}, kDate).segments));
  // The bare names, taken back from the links.
  std::vector<std::string> names;
  for (size_t p = body.find("<a href=\""); p != std::string::npos; p = body.find("<a href=\"", p + 1)) {
    std::string href = body.substr(p + 9, body.find('"', p + 9) - p - 9);
    if (href.rfind("./", 0) == 0) href.erase(0, 2);
    std::string name = percentDecode(href).value_or("?");
    if (!name.empty() && name.back() == '/') name.pop_back();
    names.push_back(name);
  }
  EXPECT_EQ(names.front(), "%25");
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  EXPECT_EQ(std::adjacent_find(names.begin(), names.end()), names.end());
  EXPECT_EQ(std::count(names.begin(), names.end(), "zzz-late"), 1);
  EXPECT_EQ(std::count(names.begin(), names.end(), "!early"), 0);
  EXPECT_EQ(std::count(names.begin(), names.end(), "sub dir"), 0);
  EXPECT_EQ(names.size(), entries_.size());  // one removed, one added above
}

// A directory of many entries, in a tmpfs where there is one: 20,000 names
// need about thirty windows of 16 KiB.
class ManyNames : public ::testing::Test {
 protected:
  static constexpr int kEntries = 20000;
  static constexpr size_t kWindow = 16 * 1024;

  static void SetUpTestSuite() {
    std::string templ = (fs::is_directory("/dev/shm") ? "/dev/shm" : "/tmp") + std::string("/tovrin-many-XXXXXX");
    ASSERT_NE(::mkdtemp(templ.data()), nullptr);
    dir_ = new std::string(templ);
    names_ = new std::vector<std::string>;
    for (int i = 0; i < kEntries; ++i) {
      // Created in an order unlike the names' own.
      std::string n = "n-" + std::to_string(i * 7919 % 100003);
      ::close(::open((*dir_ + "/" + n).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
      names_->push_back(n);
    }
    std::sort(names_->begin(), names_->end());
  }
  static void TearDownTestSuite() {
    fs::remove_all(*dir_);
    delete dir_;
    delete names_;
  }

  static UniqueFd openDir() { return UniqueFd(::open(dir_->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); }

  static std::string page(const std::vector<std::string>& names) {
    std::string body = "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
    for (const std::string& n : names) body += "<a href=\"" + listingLinkTarget(n) + "\">" + htmlEscape(n) + "</a>\n";
    return body + "</pre>\n";
  }

  static std::string stepped(const ListingLimits& limits) {
    const Request r = request("GET");
    ReplyRecord reply(r);
    ResponseWriter w(reply);
    serveDirectoryListing(w, openDir(), "d", limits);
    return framedSteps(reply, UnreadBodyOutcome{}, kDate);
  }

  static std::string* dir_;
  static std::vector<std::string>* names_;
};
std::string* ManyNames::dir_ = nullptr;
std::vector<std::string>* ManyNames::names_ = nullptr;

TEST_F(ManyNames, RoomFromTheBudgetReadsTheDirectoryTwiceAndNoRoomFallsBackToWindows) {
  struct Case {
    const char* what;
    size_t budget;  // SIZE_MAX: none given
    size_t maxPasses, minPasses, grown;
  };
  // Without room the names come a window at a time: a pass per 16 KiB of
  // names. With room, the first window and then everything left; with too
  // little, windows until what is left fits.
  const size_t none = SIZE_MAX;
  const Case cases[] = {
      {"no budget", none, 1000, 20, 0},
      {"an empty budget", 0, 1000, 20, 0},
      {"less room than the names left", 64 * 1024, 1000, 10, 1},
      {"room for every name left", 64 << 20, 2, 2, 1},
  };
  const std::string expected = page(*names_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ListingBudget budget(c.budget == none ? 0 : c.budget);
    ListingCounts counts;
    ListingLimits limits;
    limits.windowBytes = kWindow;
    limits.stepsInHandler = 0;
    if (c.budget != none) limits.budget = &budget;
    limits.counts = &counts;
    const std::string wire = stepped(limits);
    EXPECT_EQ(unchunk(wire), expected);
    EXPECT_LE(counts.passes, c.maxPasses);
    EXPECT_GE(counts.passes, c.minPasses);
    EXPECT_EQ(counts.grownPasses, c.grown);
    EXPECT_EQ(counts.abandoned, 0u);
    EXPECT_EQ(budget.held(), 0u);
  }
}

// A page whose reply ends early (its client has gone) gives its directory and
// its room in the budget back when it is stopped.
TEST_F(ManyNames, AStoppedListingGivesBackItsDirectoryAndItsRoom) {
  ListingBudget budget(64 << 20);
  ListingCounts counts;
  ListingLimits limits;
  limits.windowBytes = kWindow;
  limits.stepsInHandler = 0;
  limits.budget = &budget;
  limits.counts = &counts;
  const int before = testing::openDescriptorCount();
  const Request r = request("GET");
  ReplyRecord reply(r);
  ResponseWriter w(reply);
  serveDirectoryListing(w, openDir(), "d", limits);
  while (reply.producerPending() && counts.grownPasses == 0) reply.runProducerStep();
  ASSERT_TRUE(reply.producerPending());
  ASSERT_GT(budget.held(), 0u);
  EXPECT_EQ(testing::openDescriptorCount(), before + 1);
  reply.stopProducer();
  EXPECT_FALSE(reply.producerPending());
  EXPECT_EQ(budget.held(), 0u);
  EXPECT_EQ(testing::openDescriptorCount(), before);
}

TEST_F(ManyNames, AGrownPassThatRunsOutOfRoomStartsAgainInWindows) {
  // Room for the names the first pass counted, and no more: names added
  // before the grown pass overflow it.
  ListingBudget budget(64 << 20);
  ListingCounts counts;
  ListingLimits limits;
  limits.windowBytes = kWindow;
  limits.stepsInHandler = 0;
  limits.budget = &budget;
  limits.counts = &counts;
  const Request r = request("GET");
  ReplyRecord reply(r);
  ResponseWriter w(reply);
  serveDirectoryListing(w, openDir(), "d", limits);
  while (reply.producerPending() && !w.statusSent()) reply.runProducerStep();
  std::vector<std::string> added;
  for (int i = 0; i < 10000; ++i) {
    added.push_back("z-" + std::to_string(i));  // above every name: listed
    ::close(::open((*dir_ + "/" + added.back()).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
  }
  while (reply.producerPending() && counts.grownPasses == 0) reply.runProducerStep();
  ASSERT_EQ(counts.grownPasses, 1u);
  ASSERT_GT(budget.held(), 0u);
  // The room taken is about what the names counted need: each a slot of 16
  // bytes and its own bytes (about 7).
  EXPECT_LT(budget.held(), 2 * kEntries * (16 + 8));
  const size_t rest = budget.limit() - budget.held();
  ASSERT_TRUE(budget.take(rest));
  reply.finish();
  const std::string body = unchunk(flattenSegments(frameResponse(reply, UnreadBodyOutcome{}, kDate).segments));
  for (const std::string& n : added) ::unlink((*dir_ + "/" + n).c_str());

  std::vector<std::string> all = *names_;
  all.insert(all.end(), added.begin(), added.end());
  std::sort(all.begin(), all.end());
  EXPECT_EQ(body, page(all));
  EXPECT_EQ(counts.abandoned, 1u);
  EXPECT_GT(counts.passes, 10u);   // windows again after the grown pass
  EXPECT_EQ(budget.held(), rest);  // the listing gave back all it took
}

// A producer that writes `bytes` bytes and then fails.
class FailingProducer final : public BodyProducer {
 public:
  explicit FailingProducer(size_t bytes) : left_(bytes) {}
  Step step(ResponseWriter& w) override {
    if (left_ == 0) return Step::Failed;
    size_t n = std::min<size_t>(left_, 700);
    w.write(std::string(n, 'x'));
    left_ -= n;
    return Step::More;
  }

 private:
  size_t left_;
};

TEST(BodyProducer, ABodyCutShortEndsWithoutItsFramingAndCloses) {
  for (size_t bytes : {100u, 3000u}) {
    for (bool stepped : {false, true}) {
      SCOPED_TRACE(std::to_string(bytes) + (stepped ? " stepped" : " at once"));
      const Request r = request("GET");
      ReplyRecord reply(r);
      ResponseWriter w(reply);
      w.header().set("Content-Type", "text/plain");
      w.writeHeader(200);
      w.continueWith(std::make_unique<FailingProducer>(bytes));
      bool close = false;
      std::string wire;
      if (stepped) {
        wire = framedSteps(reply, UnreadBodyOutcome{}, kDate, &close);
      } else {
        reply.finish();
        FramedResponse f = frameResponse(reply, UnreadBodyOutcome{}, kDate);
        wire = flattenSegments(f.segments);
        close = f.close;
      }
      EXPECT_TRUE(reply.bodyCutShort());
      EXPECT_TRUE(close);
      // Even a short body is not given a length that would make it look whole.
      EXPECT_EQ(wire.find("Content-Length"), std::string::npos);
      EXPECT_NE(wire.find("Transfer-Encoding: chunked"), std::string::npos);
      EXPECT_NE(wire.substr(wire.size() - 5), "0\r\n\r\n");
      const std::string body = unchunk(wire + "0\r\n\r\n");
      EXPECT_EQ(body, std::string(bytes, 'x'));
    }
  }
}

}  // namespace
}  // namespace tovrin
