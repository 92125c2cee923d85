// The response writer and the framing of the wire, without a socket: a handler
// records its reply, the framing turns it into bytes and a keep/close decision.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <concepts>
#include <functional>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "http/ascii.h"
#include "http/framing.h"
#include "http/response.h"
#include "support/framed.h"
#include "support/parsed_request.h"

namespace tovrin {
namespace {

using testing::flattenSegments;

using testing::parsedRequest;

// A fixed date is handed to the framing, so the Date line is the same in each run and whole
// replies can be compared byte for byte. The 304 row also uses it as a Last-Modified value.
const std::string kDate = "Sun, 06 Nov 1994 08:49:37 GMT";

// One row of the table: the request to parse, the handler to run on it, what became of an unread
// request body, and the bytes and connection decision that must come out. The rows are positional
// aggregates, so a member added or moved here shifts the values of the rows below.
struct Case {
  const char* name;
  std::string method;
  int minor;  // 0: HTTP/1.0, 1: HTTP/1.1
  std::vector<std::pair<std::string, std::string>> requestHeaders;
  std::function<void(ResponseWriter&)> handler;
  // Empty braces mean that nothing went wrong with the request body. In the rows the first flag
  // stands for a body too large to throw away and the second for one that could not be thrown
  // away.
  UnreadBodyOutcome body;
  std::string expected;
  bool close;
  // Comes last and has a default, so that rows with an ordinary close or a kept connection can
  // leave it out.
  bool linger = false;
};

const char* version(int minor) { return minor == 0 ? "HTTP/1.0" : "HTTP/1.1"; }

// The request of a case as the parser makes it: its body framing (chunked,
// a length, or none, and whether a length came beside chunks) is the
// parser's reading of the fields.
Request caseRequest(const Case& c) { return parsedRequest(c.method, "/x", c.requestHeaders, version(c.minor)); }

// Each line in fields must bring its own CRLF, because the one added at the end is the blank line
// that closes the header block. With "Date: x\r\n" the result ends in "Date: x\r\n\r\n".
std::string head(const std::string& statusLine, const std::string& fields) {
  return statusLine + "\r\n" + fields + "\r\n";
}

// The usual handler of the table. Its body has two bytes, which is where the Content-Length of 2
// in the expected fields comes from.
void writeOk(ResponseWriter& w) {
  w.header().set("Content-Type", "text/html; charset=utf-8");
  w.writeHeader(200);
  w.write("OK");
}

// These two sit on either side of the writer's 2048-byte buffer. The first fills it exactly and
// still gets a computed length; the second is one byte more, so the head has to go out before the
// length is known.
const std::string k2048(2048, 'a');
const std::string k2049(2049, 'b');

TEST(Framing, TableOfResponses) {
  // The order matters, since whole heads are compared: the handler's fields come first in sorted
  // order, then the Date the server adds, then the length it computes. A Connection line, where a
  // row expects one, is appended after these.
  const std::string okFields = "Content-Type: text/html; charset=utf-8\r\nDate: " + kDate + "\r\nContent-Length: 2\r\n";
  std::vector<Case> cases = {
      {"short reply over 1.1 keeps the connection",
       "GET",
       1,
       {},
       writeOk,
       {},
       head("HTTP/1.1 200 OK", okFields) + "OK",
       false},
      {"1.0 without keep-alive closes, no Connection field",
       "GET",
       0,
       {},
       writeOk,
       {},
       head("HTTP/1.0 200 OK", okFields) + "OK",
       true},
      {"chunks beside a length close with a lingering close",
       "POST",
       1,
       {{"Transfer-Encoding", "chunked"}, {"Content-Length", "5"}},
       writeOk,
       {},
       head("HTTP/1.1 200 OK", okFields + "Connection: close\r\n") + "OK",
       true,
       true},
      {"chunks alone keep the connection",
       "POST",
       1,
       {{"Transfer-Encoding", "chunked"}},
       writeOk,
       {},
       head("HTTP/1.1 200 OK", okFields) + "OK",
       false},
      {"1.0 with keep-alive is kept and says so",
       "GET",
       0,
       {{"Connection", "keep-alive"}},
       writeOk,
       {},
       head("HTTP/1.0 200 OK", okFields + "Connection: keep-alive\r\n") + "OK",
       false},
      {"Connection: close from the client",
       "GET",
       1,
       {{"Connection", "Close"}},
       writeOk,
       {},
       head("HTTP/1.1 200 OK", okFields + "Connection: close\r\n") + "OK",
       true},
      {"HEAD gets the length of GET and no body", "HEAD", 1, {}, writeOk, {}, head("HTTP/1.1 200 OK", okFields), false},
      {"HEAD that writes nothing gets no length",
       "HEAD",
       1,
       {},
       [](ResponseWriter& w) { w.writeHeader(200); },
       {},
       head("HTTP/1.1 200 OK", "Date: " + kDate + "\r\n"),
       false},
      {"empty reply gets Content-Length 0",
       "POST",
       1,
       {},
       [](ResponseWriter& w) {
         w.header().set("Content-Type", "text/plain; charset=utf-8");
         // Nothing is written after the status, so when the handler ends the body is known to be
         // empty and a length of 0 can be stated. The HEAD row above does the same and gets no
         // length, as GET might have had a body there.
         w.writeHeader(200);
       },
       {},
       head("HTTP/1.1 200 OK",
            "Content-Type: text/plain; charset=utf-8\r\nDate: " + kDate + "\r\nContent-Length: 0\r\n"),
       false},
      {"2048 bytes still fit the buffer",
       "GET",
       1,
       {},
       [](ResponseWriter& w) {
         w.header().set("Content-Type", "text/plain");
         // No status was sent, so the first write stands for a 200. The bytes stay in the buffer
         // until the handler ends, and the length can then be counted.
         w.write(k2048);
       },
       {},
       head("HTTP/1.1 200 OK", "Content-Type: text/plain\r\nDate: " + kDate + "\r\nContent-Length: 2048\r\n") + k2048,
       false},
      {"2049 bytes are chunked for 1.1",
       "GET",
       1,
       {},
       [](ResponseWriter& w) {
         w.header().set("Content-Type", "text/plain");
         // One write into an empty buffer goes out as one piece and is not cut at 2048: the chunk
         // size is 801 in hexadecimal, which is 2049.
         w.write(k2049);
       },
       {},
       head("HTTP/1.1 200 OK", "Content-Type: text/plain\r\nDate: " + kDate + "\r\nTransfer-Encoding: chunked\r\n") +
           "801\r\n" + k2049 + "\r\n0\r\n\r\n",
       false},
      {"2049 bytes end with the close for 1.0",
       "GET",
       0,
       {},
       [](ResponseWriter& w) {
         w.header().set("Content-Type", "text/plain");
         // HTTP/1.0 has no chunked coding, so a body of unknown length can end only with the
         // connection. No Connection field is needed to say so, because closing is the default of
         // that version.
         w.write(k2049);
       },
       {},
       head("HTTP/1.0 200 OK", "Content-Type: text/plain\r\nDate: " + kDate + "\r\n") + k2049,
       true},
      {"1.0 keep-alive without a length still closes",
       "GET",
       0,
       {{"Connection", "keep-alive"}},
       [](ResponseWriter& w) {
         w.header().set("Content-Type", "text/plain");
         // The client asked to keep the connection, but without a length or chunks it could not
         // tell where this body ends. The close wins, and the reply must not promise keep-alive.
         w.write(k2049);
       },
       {},
       head("HTTP/1.0 200 OK", "Content-Type: text/plain\r\nDate: " + kDate + "\r\n") + k2049,
       true},
      {"a buffer topped up and flushed makes one chunk per piece",
       "GET",
       1,
       {},
       [](ResponseWriter& w) {
         w.header().set("Content-Type", "text/plain");
         w.write(std::string(2000, 'x'));
         // The buffer holds 2000 bytes, so 48 of these 100 top it up to 2048 and are flushed as
         // chunk 800. The other 52 remain until the end and make chunk 34, hexadecimal for 52.
         w.write(std::string(100, 'y'));
       },
       {},
       head("HTTP/1.1 200 OK", "Content-Type: text/plain\r\nDate: " + kDate + "\r\nTransfer-Encoding: chunked\r\n") +
           "800\r\n" + std::string(2000, 'x') + std::string(48, 'y') + "\r\n34\r\n" + std::string(52, 'y') +
           "\r\n0\r\n\r\n",
       false},
      {"small writes join in the buffer and are cut where it fills",
       "GET",
       1,
       {},
       [](ResponseWriter& w) {
         w.header().set("Content-Type", "text/plain");
         // Thirty writes of 100 bytes make 3000. After twenty of them the buffer holds 2000, and
         // the next is split after 48 bytes. The chunks are therefore 2048 (800) and 952 (3b8)
         // bytes, whatever the sizes of the single writes.
         for (int i = 0; i < 30; ++i) w.write(std::string(100, static_cast<char>('a' + i % 26)));
       },
       {},
       [] {
         // Built in a lambda called on the spot, because the expected body needs a loop. It
         // repeats the handler's letters and is then cut by hand at 2048.
         std::string body;
         for (int i = 0; i < 30; ++i) body += std::string(100, static_cast<char>('a' + i % 26));
         return head("HTTP/1.1 200 OK",
                     "Content-Type: text/plain\r\nDate: " + kDate + "\r\nTransfer-Encoding: chunked\r\n") +
                "800\r\n" + body.substr(0, 2048) + "\r\n3b8\r\n" + body.substr(2048) + "\r\n0\r\n\r\n";
       }(),
       false},
      {"a write across two flushes makes a third piece",
       "GET",
       1,
       {},
       [](ResponseWriter& w) {
         w.header().set("Content-Type", "text/plain");
         w.write(std::string(2000, 'x'));
         w.write(std::string(100, 'y'));
         // The second write has left 52 bytes in the buffer, so 1996 of these 3000 fill it again
         // for another chunk of 800. The last 1004 bytes form the third chunk, 3ec. A large write
         // does not overtake bytes that are already waiting.
         w.write(std::string(3000, 'z'));
       },
       {},
       head("HTTP/1.1 200 OK", "Content-Type: text/plain\r\nDate: " + kDate + "\r\nTransfer-Encoding: chunked\r\n") +
           "800\r\n" + std::string(2000, 'x') + std::string(48, 'y') + "\r\n800\r\n" + std::string(52, 'y') +
           std::string(1996, 'z') + "\r\n3ec\r\n" + std::string(1004, 'z') + "\r\n0\r\n\r\n",
       false},
      {"HEAD of a reply too long for the buffer: no body, no length, no chunking",
       "HEAD",
       1,
       {},
       [](ResponseWriter& w) {
         w.header().set("Content-Type", "text/plain");
         w.write(std::string(2000, 'x'));
         // With 5000 bytes the buffer overflows before the length is known, so none can be stated.
         // A reply to HEAD ends with its header block, so it needs no chunking either and the
         // connection can stay.
         w.write(std::string(3000, 'y'));
       },
       {},
       head("HTTP/1.1 200 OK", "Content-Type: text/plain\r\nDate: " + kDate + "\r\n"),
       false},
      {"304 drops length, type and body",
       "GET",
       1,
       {},
       [](ResponseWriter& w) {
         w.header().set("Content-Type", "text/plain");
         // Set on purpose although a 304 has no body: the length and the type must vanish from the
         // head, while Last-Modified, which describes the resource, stays.
         w.header().set("Content-Length", "10");
         w.header().set("Last-Modified", kDate);
         w.writeHeader(304);
         // The refusal is reported in the result and not thrown, so a handler that ignores it
         // still ends normally. The bytes must not reach the wire, where the client would read
         // them as the start of the next reply.
         EXPECT_TRUE(w.write("body").failed);
       },
       {},
       head("HTTP/1.1 304 Not Modified", "Last-Modified: " + kDate + "\r\nDate: " + kDate + "\r\n"),
       false},
      {"204 refuses a body",
       "GET",
       1,
       {},
       [](ResponseWriter& w) {
         w.writeHeader(204);
         EXPECT_TRUE(w.write("x").failed);
       },
       {},
       head("HTTP/1.1 204 No Content", "Date: " + kDate + "\r\n"),
       false},
      {"a declared length that is not reached closes",
       "GET",
       1,
       {},
       [](ResponseWriter& w) {
         w.header().set("Content-Length", "10");
         w.header().set("Content-Type", "text/plain");
         // Five of the ten promised bytes are sent. The client would wait for the rest on an open
         // connection, so the close is what ends the reply. The head carries no Connection line
         // here; the decision shows in the close flag.
         w.write("12345");
       },
       {},
       head("HTTP/1.1 200 OK", "Content-Length: 10\r\nContent-Type: text/plain\r\nDate: " + kDate + "\r\n") + "12345",
       true},
      {"a write beyond the declared length fails and is not sent",
       "GET",
       1,
       {},
       [](ResponseWriter& w) {
         w.header().set("Content-Length", "3");
         w.header().set("Content-Type", "text/plain");
         EXPECT_FALSE(w.write("abc").failed);
         // The three declared bytes are used up, so this write is refused whole, with a count of
         // 0. The reply is still complete as declared, which is why the connection can be kept.
         WriteResult r = w.write("d");
         EXPECT_TRUE(r.failed);
         EXPECT_EQ(r.count, 0u);
       },
       {},
       head("HTTP/1.1 200 OK", "Content-Length: 3\r\nContent-Type: text/plain\r\nDate: " + kDate + "\r\n") + "abc",
       false},
      {"an invalid declared length is dropped and computed",
       "GET",
       1,
       {},
       [](ResponseWriter& w) {
         // A sign is not a digit, so the value counts as no length at all. The field is dropped
         // and the server computes 3 itself, placing it after Date where its own additions go.
         w.header().set("Content-Length", "-1");
         w.header().set("Content-Type", "text/plain");
         w.write("abc");
       },
       {},
       head("HTTP/1.1 200 OK", "Content-Type: text/plain\r\nDate: " + kDate + "\r\nContent-Length: 3\r\n") + "abc",
       false},
      {"handler fields sorted, values cleaned, own Date kept",
       "GET",
       1,
       {},
       [](ResponseWriter& w) {
         // CR and LF each become a space and the blanks at both ends go, which leaves "z", two
         // spaces and "z". A line break let through would end the field early and start another.
         w.header().set("X-Zeta", "  z\r\nz\t");
         w.header().set("allow", "GET");
         w.header().add("X-Alpha", "1");
         // Adding keeps the earlier value, so two X-Alpha lines go out in the order they were
         // added; a second set would have replaced the first.
         w.header().add("X-Alpha", "2");
         // A Date from the handler stands in its sorted place, and the server must not append a
         // second one.
         w.header().set("Date", "yesterday");
         w.header().set("Content-Type", "text/plain");
         w.writeHeader(200);
       },
       {},
       head("HTTP/1.1 200 OK",
            "Allow: GET\r\nContent-Type: text/plain\r\nDate: yesterday\r\nX-Alpha: 1\r\nX-Alpha: 2\r\nX-Zeta: z  z\r\n"
            "Content-Length: 0\r\n"),
       false},
      {"a name that is no token is left out",
       "GET",
       1,
       {},
       [](ResponseWriter& w) {
         w.header().set("Bad Name", "1");
         w.header().set("x-ok", "2");
         w.header().set("Content-Type", "text/plain");
         w.writeHeader(200);
       },
       {},
       head("HTTP/1.1 200 OK", "Content-Type: text/plain\r\nX-Ok: 2\r\nDate: " + kDate + "\r\nContent-Length: 0\r\n"),
       false},
      {"a name that is no token is left out when put in the list",
       "GET",
       1,
       {},
       [](ResponseWriter& w) {
         w.header().set("x-ok", "2");
         // This way in takes the name as it stands, so the check has to happen again when the head
         // is written. Otherwise the CRLF inside the name would end the line and X-Injected would
         // become a field of its own.
         w.header().addUnchecked("Split\r\nX-Injected", "3");
         w.header().set("Content-Type", "text/plain");
         w.writeHeader(200);
       },
       {},
       head("HTTP/1.1 200 OK", "Content-Type: text/plain\r\nX-Ok: 2\r\nDate: " + kDate + "\r\nContent-Length: 0\r\n"),
       false},
      {"a name put in the list as a token is written",
       "GET",
       1,
       {},
       [](ResponseWriter& w) {
         // The counterpart of the row before: the same way in with a proper name. It shows that
         // the name decides whether a field is left out, not the call that added it.
         w.header().addUnchecked("X-Listed", "4");
         w.header().set("Content-Type", "text/plain");
         w.writeHeader(200);
       },
       {},
       head("HTTP/1.1 200 OK",
            "Content-Type: text/plain\r\nX-Listed: 4\r\nDate: " + kDate + "\r\nContent-Length: 0\r\n"),
       false},
      {"fields set after the status have no effect",
       "GET",
       1,
       {},
       [](ResponseWriter& w) {
         w.header().set("Content-Type", "text/plain");
         w.writeHeader(200);
         w.header().set("X-Late", "1");
         w.writeHeader(500);  // a second status is ignored
       },
       {},
       head("HTTP/1.1 200 OK", "Content-Type: text/plain\r\nDate: " + kDate + "\r\nContent-Length: 0\r\n"),
       false},
      {"the handler's Connection: close is kept in its place",
       "GET",
       1,
       {},
       [](ResponseWriter& w) {
         // The field sorts before Date and stays there. Since it already says close, the server
         // must not append a second one at the end.
         w.header().set("Connection", "close");
         w.writeHeader(417);
       },
       {},
       head("HTTP/1.1 417 Expectation Failed", "Connection: close\r\nDate: " + kDate + "\r\nContent-Length: 0\r\n"),
       true},
      {"an unread body too large to throw away closes, for 1.0 too",
       "POST",
       0,
       {{"Connection", "keep-alive"}, {"Content-Length", "300000"}},
       writeOk,
       UnreadBodyOutcome{true, false},
       head("HTTP/1.0 200 OK", okFields + "Connection: close\r\n") + "OK",
       true,
       true},
      {"a body that could not be thrown away closes",
       "POST",
       1,
       {{"Content-Length", "10"}},
       writeOk,
       UnreadBodyOutcome{false, true},
       head("HTTP/1.1 200 OK", okFields + "Connection: close\r\n") + "OK",
       true},
      {"an unanswered 100-continue closes with a lingering close",
       "POST",
       1,
       {{"Expect", "100-continue"}, {"Content-Length", "10"}},
       writeOk,
       {},
       head("HTTP/1.1 200 OK", okFields + "Connection: close\r\n") + "OK",
       true,
       true},
      {"1.0 with Transfer-Encoding closes even with keep-alive",
       "POST",
       0,
       {{"Connection", "keep-alive"}, {"Transfer-Encoding", "chunked"}},
       writeOk,
       {},
       head("HTTP/1.0 200 OK", okFields) + "OK",
       true,
       true},
      {"CONNECT closes",
       "CONNECT",
       1,
       {},
       writeOk,
       {},
       head("HTTP/1.1 200 OK", okFields + "Connection: close\r\n") + "OK",
       true},
      {"an interim reply goes first with the fields set so far",
       "GET",
       1,
       {},
       [](ResponseWriter& w) {
         w.header().set("Link", "</s.css>; rel=preload");
         // An interim status does not commit the reply: its head goes out at once, without Date or
         // length, and a final status can still follow.
         w.writeHeader(103);
         // The fields carry over from the interim reply to the final one, so without this line
         // Link would be sent again with the 200.
         w.header().del("Link");
         writeOk(w);
       },
       {},
       "HTTP/1.1 103 Early Hints\r\nLink: </s.css>; rel=preload\r\n\r\n" + head("HTTP/1.1 200 OK", okFields) + "OK",
       false},
      {"no status and no body sends 200",
       "GET",
       1,
       {},
       [](ResponseWriter&) {},
       {},
       head("HTTP/1.1 200 OK", "Date: " + kDate + "\r\nContent-Length: 0\r\n"),
       false},
      {"identity transfer coding is not chunked and closes",
       "GET",
       1,
       {},
       [](ResponseWriter& w) {
         // A coding set by the handler turns off the server's chunking, and no length is stated
         // beside it, although three bytes would fit the buffer. That leaves only the close to
         // mark the end of the body.
         w.header().set("Transfer-Encoding", "identity");
         w.header().set("Content-Type", "text/plain");
         w.write("abc");
       },
       {},
       head("HTTP/1.1 200 OK",
            "Content-Type: text/plain\r\nTransfer-Encoding: identity\r\nDate: " + kDate + "\r\nConnection: close\r\n") +
           "abc",
       true},
  };
  // Each row goes the way of a real reply: parse the request, record what the handler does, finish
  // the record, then frame it. Finishing comes before framing because only then is it settled
  // whether the body fitted the buffer and what its length is.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Request req = caseRequest(c);
    ReplyRecord reply(req);
    ResponseWriter w(reply);
    c.handler(w);
    reply.finish();
    FramedResponse f = frameResponse(reply, c.body, kDate);
    EXPECT_EQ(flattenSegments(f.segments), c.expected);
    EXPECT_EQ(f.close, c.close);
    // Lingering leaves no trace in the bytes, so it must be checked apart from them. It matters
    // where the client may still be sending, as in the rows with an unread body.
    EXPECT_EQ(f.linger, c.linger);
  }
}

// A reference to the handler's fields taken before the status and used
// after it would change the reply once it is committed. The writer lends
// none, so `Header& h = w.header(); w.writeHeader(200); h.set(...)` does not
// compile.
template <typename Writer>
concept LendsItsFields = requires(Writer& w) {
  { w.header() } -> std::convertible_to<Header&>;
};
// Read access by reference is ruled out as well. The test accepts anything that converts to a
// const reference, so it also fails if the returned object could turn into a Header by itself.
template <typename Writer>
concept LendsItsFieldsToRead = requires(Writer& w) {
  { w.header() } -> std::convertible_to<const Header&>;
};
// Returning by value makes the result a temporary, which a non-const reference cannot bind to. The
// three checks run at compile time, so a change of the return type stops the build of this test.
static_assert(!std::is_reference_v<decltype(std::declval<ResponseWriter&>().header())>);
static_assert(!LendsItsFields<ResponseWriter>);
static_assert(!LendsItsFieldsToRead<ResponseWriter>);

// What is kept of the fields instead changes nothing once the status is sent.
TEST(Framing, FieldsKeptFromBeforeTheStatusDoNotReachTheWire) {
  Request r = parsedRequest("GET", "/x");
  ReplyRecord reply(r);
  ResponseWriter w(reply);
  // This is a handle to the writer's fields and not a copy of their contents: the type set through
  // it below, before the status, does appear in the reply.
  HeaderFields kept = w.header();
  kept.set("Content-Type", "text/plain");
  w.writeHeader(200);
  // From here on the same handle changes only what the handler sees. One field is added and one
  // deleted, so both a late addition and a late removal would show in the expected head.
  kept.set("X-After-Status", "1");
  kept.del("Content-Type");
  w.header().set("X-Also-After", "1");
  EXPECT_TRUE(kept.has("X-After-Status")) << "the handler still sees what it set";
  w.write("ok");
  reply.finish();
  EXPECT_EQ(flattenSegments(frameResponse(reply, {}, kDate).segments),
            head("HTTP/1.1 200 OK", "Content-Type: text/plain\r\nDate: " + kDate + "\r\nContent-Length: 2\r\n") + "ok");
}

// After the status the handler still sees its fields as they were then, and
// what it changes reaches neither the plan nor the wire, also where the plan
// itself drops fields (a malformed length, a 304).
// A Content-Length the handler sets is read as a decimal number of digits
// alone, blanks around it trimmed; anything else is dropped. The usual
// value is read by a shorter way; every kind of value must be read as the
// rule reads it.
TEST(Framing, DeclaredLengthsAreReadByTheRule) {
  // The list holds plain numbers, leading zeros, values of 18 and 19 digits, the largest int64 and
  // the number after it, blanks on one side and both, letters, signs, a gap, a hexadecimal form
  // and bytes outside ASCII. These are the places where a quick reading could part from the rule.
  const std::string values[] = {"0",
                                "7",
                                "007",
                                "4096",
                                "123456789012345678",
                                "1234567890123456789",
                                "9223372036854775807",
                                "9223372036854775808",
                                "99999999999999999999",
                                " 5",
                                "5 ",
                                "\t5\t",
                                "5a",
                                "a5",
                                "",
                                "-1",
                                "+1",
                                "1 2",
                                "0x10",
                                "\xd9\xa3"};
  for (const std::string& v : values) {
    // The expected result is worked out by the general parser and not written down for each value;
    // -1 stands for a value that must be dropped.
    const int64_t rule = parseDecimal(trimOws(v)).value_or(-1);
    const Request req = parsedRequest("GET", "/x");
    ReplyRecord reply(req);
    ResponseWriter w(reply);
    w.header().set("Content-Length", v);
    w.writeHeader(200);
    reply.finish();
    EXPECT_EQ(reply.plan().fields.has("Content-Length"), rule >= 0) << ::testing::PrintToString(v);
    // Nothing is written, so a dropped length is replaced by a computed 0, while a valid one stays
    // as declared even though the body falls short. A declared 0 and a dropped value look alike
    // here, and the check on the field above tells them apart.
    EXPECT_EQ(reply.plan().contentLength, rule >= 0 ? rule : 0) << ::testing::PrintToString(v);
  }
}

// An unlinked temporary file of `content`, for a reply to send a range of.
std::shared_ptr<const UniqueFd> fileOf(const std::string& content) {
  // An array and not a pointer to a literal, because mkstemp writes the chosen name over the X
  // characters. The name is unlinked right after opening, so no file is left behind when a test
  // fails; the descriptor keeps the contents reachable.
  char path[] = "/tmp/tovrin-framing-XXXXXX";
  const int fd = ::mkstemp(path);
  if (fd < 0) throw std::runtime_error("mkstemp failed");
  ::unlink(path);
  auto file = std::make_shared<const UniqueFd>(fd);
  // A partial write counts as a failure too. With a shorter file the later comparisons would fail
  // for a reason that has nothing to do with framing.
  if (::write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size()))
    throw std::runtime_error("short write");
  return file;
}

// A file range larger than the buffer, written with nothing buffered, takes
// a short way into the record. Under a declared length the bytes must be
// those of the same range written the general way (in two writes, the first
// filling the buffer); without one, the chunks are those the rule makes of
// one piece. The type is set, or sniffed from the range's first bytes.
TEST(Framing, LargeFileRangesFrameAsTheGeneralWayDoes) {
  std::string content(5000, '\0');
  // The letters repeat every 26 bytes, so a range read from the wrong offset shows. Position 2048,
  // where the split way continues, holds 'u' and not the 'a' of the file's start.
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('a' + i % 26);
  const auto file = fileOf(content);
  // 2049 is the smallest range that does not fit the buffer, 4096 is two full buffers, and 5000
  // reaches the end of the file.
  for (int64_t size : {2049, 4096, 5000}) {
    for (bool typed : {true, false}) {
      for (bool declared : {true, false}) {
        // Builds the same reply in either of the two ways, with a new record each time so that
        // nothing carries over. The caller compares the flattened bytes, since the two ways may
        // divide them into segments differently.
        auto reply = [&](bool whole) {
          const Request req = parsedRequest("GET", "/x");
          ReplyRecord record(req);
          ResponseWriter w(record);
          if (typed) w.header().set("Content-Type", "text/css");
          if (declared) w.header().set("Content-Length", std::to_string(size));
          w.writeHeader(200);
          if (whole) {
            w.writeFile(file, 0, size);
          } else {
            // Exactly one buffer full, so that the second call starts at offset 2048 with the
            // general way already taken. For a size of 2049 that second call carries a single
            // byte.
            w.writeFile(file, 0, 2048);
            w.writeFile(file, 2048, size - 2048);
          }
          record.finish();
          return flattenSegments(frameResponse(record, {}, kDate).segments);
        };
        const std::string what = std::to_string(size) + (typed ? " typed" : " sniffed") + (declared ? " declared" : "");
        const std::string type = typed ? "text/css" : "text/plain; charset=utf-8";
        // A type found from the body is the server's own addition, after Date.
        const std::string typeLine = "Content-Type: " + type + "\r\n";
        const std::string dateLine = "Date: " + kDate + "\r\n";
        const std::string bytes = content.substr(0, static_cast<size_t>(size));
        if (declared) {
          const std::string lengthLine = "Content-Length: " + std::to_string(size) + "\r\n";
          // The two ways are compared only under a declared length. Without one, two writes may be
          // cut into other chunks than a single piece, so the branch below spells out the single
          // chunk.
          EXPECT_EQ(reply(true), reply(false)) << what;
          EXPECT_EQ(reply(true),
                    head("HTTP/1.1 200 OK", lengthLine + (typed ? typeLine + dateLine : dateLine + typeLine)) + bytes)
              << what;
        } else {
          // Chunk sizes are hexadecimal: the three sizes become 801, 1000 and 1388.
          std::ostringstream hex;
          hex << std::hex << size;
          EXPECT_EQ(reply(true), head("HTTP/1.1 200 OK", (typed ? typeLine + dateLine : dateLine + typeLine) +
                                                             "Transfer-Encoding: chunked\r\n") +
                                     hex.str() + "\r\n" + bytes + "\r\n0\r\n\r\n")
              << what;
        }
      }
    }
  }
}

// Fields given with the status (writeHeader with names and values) are held
// as they stand where they may be; the reply, its plan's fields and what the
// handler reads of them after the status are those of the fields set first
// and the status sent after, the general way, in every case. (Names out of
// order, twice, or ones the framing decides by do not compile.)
TEST(Framing, FieldsGivenWithTheStatusAsWhenSetFirst) {
  const auto file = fileOf(std::string(5000, 'f'));
  const std::string longType = "application/vnd.openxmlformats-officedocument.presentationml.presentation";
  // Two values of this length make 200 bytes, which is more than the held form has room for, while
  // the long media type above still fits. The pair marks the two sides of that limit.
  const std::string longValue(100, 'v');
  // The names stand in ascending order, as held names must. The values are passed separately and
  // matched by position, so each list of fields below has to follow the order of its names.
  static constexpr HeldNames kFile{kAcceptRanges, kContentLength, kContentType, kLastModified};
  static constexpr HeldNames kTyped{kContentLength, kContentType, kLastModified};
  static constexpr HeldNames kTwoLong{kContentType, kLastModified};
  static constexpr HeldNames kNoLength{kAcceptRanges, kLastModified};
  static constexpr HeldNames kLength{kContentLength};
  const std::vector<ServerField> fileFields = {{kAcceptRanges, ServerValue("bytes")},
                                               {kContentLength, ServerValue("4096")},
                                               {kContentType, ServerValue("text/css; charset=utf-8")},
                                               {kLastModified, ServerValue("Sun, 06 Nov 1994 08:49:37 GMT")}};
  const std::vector<ServerField> longTyped = {{kContentLength, ServerValue("4096")},
                                              {kContentType, ServerValue::made(longType)},
                                              {kLastModified, ServerValue("Sun, 06 Nov 1994 08:49:37 GMT")}};
  const std::vector<ServerField> tooLong = {{kContentType, ServerValue::made(longValue)},
                                            {kLastModified, ServerValue::made(longValue)}};
  const std::vector<ServerField> badLength = {{kContentLength, ServerValue("12x")}};
  const std::vector<ServerField> noLength = {{kAcceptRanges, ServerValue("bytes")},
                                             {kLastModified, ServerValue("yesterday")}};
  const std::vector<ServerField> shortLength = {{kContentLength, ServerValue("5")}};
  // A case refers to its names and its list by reference, so both must outlive the vector of
  // cases. The members with defaults stand at the end, and a row spells out only those up to the
  // last one it changes.
  struct HeldCase {
    const char* name;
    const HeldNames& names;
    const std::vector<ServerField>& list;
    int code;
    bool held;  // the fields are held as they stand
    std::string method = "GET";
    std::string version = "HTTP/1.1";
    std::vector<std::pair<std::string, std::string>> requestFields = {};
    std::function<void(ResponseWriter&)> before = nullptr;  // before the status
    int body = 1;  // 0: none, 1: a file range beyond the buffer, 2: a few bytes
  };
  // The held form is expected where the handler starts with no fields, the values fit, the length
  // is a number and the status is final and allows a body. An interim reply sent before does not
  // rule it out; a field set before, or an earlier final status, does.
  const std::vector<HeldCase> cases = {
      {"a file's four fields", kFile, fileFields, 200, true},
      {"the same to HEAD", kFile, fileFields, 200, true, "HEAD"},
      {"the same over 1.0", kFile, fileFields, 200, true, "GET", "HTTP/1.0"},
      {"the same over 1.0 kept alive", kFile, fileFields, 200, true, "GET", "HTTP/1.0", {{"Connection", "keep-alive"}}},
      {"the same to a request that closes", kFile, fileFields, 200, true, "GET", "HTTP/1.1", {{"Connection", "close"}}},
      {"a body of a few bytes", kFile, fileFields, 200, true, "GET", "HTTP/1.1", {}, nullptr, 2},
      {"no body", kFile, fileFields, 200, true, "GET", "HTTP/1.1", {}, nullptr, 0},
      {"a partial reply", kFile, fileFields, 206, true},
      {"the longest type of the table", kTyped, longTyped, 200, true},
      {"no length: chunked", kNoLength, noLength, 200, true},
      {"no length over 1.0: close-delimited", kNoLength, noLength, 200, true, "GET", "HTTP/1.0"},
      {"no length, a few bytes", kNoLength, noLength, 200, true, "GET", "HTTP/1.1", {}, nullptr, 2},
      {"shorter than the declared length", kLength, shortLength, 200, true, "GET", "HTTP/1.1", {}, nullptr, 0},
      {"a field set before",
       kFile,
       fileFields,
       200,
       false,
       "GET",
       "HTTP/1.1",
       {},
       [](ResponseWriter& w) { w.header().set("X-Before", "1"); }},
      {"the same field set before",
       kFile,
       fileFields,
       200,
       false,
       "GET",
       "HTTP/1.1",
       {},
       [](ResponseWriter& w) { w.header().set("Content-Type", "text/plain"); }},
      {"an interim reply before",
       kFile,
       fileFields,
       200,
       true,
       "GET",
       "HTTP/1.1",
       {},
       [](ResponseWriter& w) { w.writeHeader(103); }},
      {"the status sent before",
       kFile,
       fileFields,
       404,
       false,
       "GET",
       "HTTP/1.1",
       {},
       [](ResponseWriter& w) { w.writeHeader(500); }},
      {"values beyond the room", kTwoLong, tooLong, 200, false},
      {"a length that is no number", kLength, badLength, 200, false},
      {"a status without a body", kFile, fileFields, 304, false},
      {"no content", kFile, fileFields, 204, false},
      {"an interim status", kFile, fileFields, 100, false},
  };
  for (const HeldCase& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(c.names.size(), c.list.size());
    std::vector<ServerValue> values;
    for (size_t i = 0; i < c.list.size(); ++i) {
      // Checked before use because the values are handed over without their names. If a list were
      // in another order, the two ways would be given different fields and the comparison would
      // mean nothing.
      ASSERT_EQ(c.names.name(i), c.list[i].name.view());
      values.push_back(c.list[i].value);
    }
    // What one run leaves to compare: the bytes, the close decision, the plan's fields with their
    // order and plainness, and what the handler reads back after the status.
    struct Seen {
      std::string wire;
      bool close = false;
      std::vector<std::string> planFields;
      std::string afterStatus;
    };
    // Runs the case once, either with the fields given together with the status or with the fields
    // set first. Everything else is the same in both runs, so a difference in the result comes
    // from the way the fields were given.
    auto run = [&](bool withStatus, bool& held) {
      const Request req = parsedRequest(c.method, "/x", c.requestFields, c.version);
      ReplyRecord record(req);
      ResponseWriter w(record);
      if (c.before) c.before(w);
      if (withStatus) {
        w.writeHeader(c.code, c.names, values);
      } else {
        w.header().set(c.list);
        w.writeHeader(c.code);
      }
      // With 0 neither line runs. The results of the writes are not looked at, since some statuses
      // in the table refuse a body, and both ways then have to refuse it alike.
      if (c.body == 1) w.writeFile(file, 0, 4096);
      if (c.body == 2) w.write("a few bytes");
      record.finish();
      // Taken right after the end of the handler, before the fields are read back below, so it
      // tells how the status call itself stored them.
      held = !record.heldFields().empty();
      Seen seen;
      const FramedResponse framed = frameResponse(record, {}, kDate);
      seen.wire = flattenSegments(framed.segments);
      seen.close = framed.close;
      const Header& fields = record.plan().fields;
      for (size_t i = 0; i < fields.fields().size(); ++i) {
        const Header::Field& f = fields.fields()[i];
        // The mark for a plain value is part of the text, so the two ways must agree on it as well
        // as on names and values.
        seen.planFields.push_back(f.name + ": " + f.value + (fields.valueIsPlain(i) ? " (plain)" : ""));
      }
      seen.planFields.push_back(fields.inOrder() ? "in order" : "not in order");
      // The bar after each value keeps an empty one visible and stops neighbouring values from
      // running together.
      for (const ServerField& f : c.list) seen.afterStatus += std::string(w.header().value(f.name.view())) + "|";
      w.header().set("X-Late", "1");
      seen.afterStatus += std::string(w.header().value("X-Late"));
      // The record is framed a second time after the late field was set. If the bytes differ from
      // the first framing, a mark is left in the string that is compared.
      seen.afterStatus += flattenSegments(frameResponse(record, {}, kDate).segments) == seen.wire ? "" : " changed";
      return seen;
    };
    bool heldFast = false, heldGeneral = false;
    const Seen fast = run(true, heldFast);
    const Seen general = run(false, heldGeneral);
    // Without this check the comparison could pass with the held form not used at all, since both
    // runs would then go the general way.
    EXPECT_EQ(heldFast, c.held);
    EXPECT_FALSE(heldGeneral);
    EXPECT_EQ(fast.wire, general.wire);
    EXPECT_EQ(fast.close, general.close);
    EXPECT_EQ(fast.planFields, general.planFields);
    EXPECT_EQ(fast.afterStatus, general.afterStatus);
  }
}

// Checks that the handler's view and the plan part at the status: the plan drops fields for its
// own reasons and the handler still reads what it had set. It runs for a 200 and a 304, because
// the second drops more.
TEST(Framing, HandlerFieldsAfterTheStatus) {
  struct Step {
    int status;
    bool readFirst;  // look at the fields before the handler ends, or only after
  };
  for (const Step step : {Step{200, true}, Step{200, false}, Step{304, true}, Step{304, false}}) {
    SCOPED_TRACE(std::to_string(step.status) + (step.readFirst ? " read first" : " read after finish"));
    Request r = parsedRequest("GET", "/x");
    ReplyRecord reply(r);
    ResponseWriter w(reply);
    w.header().set("Content-Type", "text/plain");
    // Not a number, so the plan must leave it out, yet the handler has to read back the very text
    // it set.
    w.header().set("Content-Length", "x");
    w.header().set("X-Kept", "1");
    w.writeHeader(step.status);
    if (step.readFirst) {
      EXPECT_EQ(w.header().value("Content-Length"), "x");
      // Sets a field between the status and the end of the handler. In the steps that skip this
      // block, the first look at the fields comes only after the record is finished, and it must
      // give the same values.
      w.header().set("X-Late", "1");
    }
    reply.finish();
    EXPECT_EQ(w.header().value("Content-Type"), "text/plain");
    EXPECT_EQ(w.header().value("Content-Length"), "x");
    EXPECT_EQ(w.header().value("X-Kept"), "1");
    EXPECT_EQ(w.header().has("X-Late"), step.readFirst);
    EXPECT_FALSE(reply.plan().fields.has("Content-Length"));
    EXPECT_FALSE(reply.plan().fields.has("X-Late"));
    // A 200 keeps the type and a 304 drops it, although the handler reads text/plain in both.
    EXPECT_EQ(reply.plan().fields.has("Content-Type"), step.status != 304);
    w.header().set("X-After", "1");
    const std::string wire = flattenSegments(frameResponse(reply, {}, kDate).segments);
    const std::string type = step.status == 304 ? "" : "Content-Type: text/plain\r\n";
    // Begins with a CRLF because it is appended straight after the date, whose line has not been
    // ended yet. For a 304 it is empty, and the final CRLF below ends the Date line instead.
    const std::string length = step.status == 304 ? "" : "\r\nContent-Length: 0";
    EXPECT_EQ(wire, head(step.status == 304 ? "HTTP/1.1 304 Not Modified" : "HTTP/1.1 200 OK",
                         type + "X-Kept: 1\r\nDate: " + kDate + length + "\r\n"));
  }
}

// Replies framed one after the other on a thread: each block is its own
// bytes whatever the one before held, the memory of a usual block serves the
// next reply, and a block of a large header is not kept.
TEST(Framing, HeaderBlockMemoryServesTheNextReply) {
  // A thread of its own, so that replies framed earlier on the test's main thread play no part in
  // which memory is handed out.
  std::thread([] {
    Request r = parsedRequest("GET", "/x");
    const char* lastBlock = nullptr;
    std::vector<const char*> blocks;
    std::vector<std::string> hogs;
    // The order of sizes is the point: a usual block first, a small one that should take its
    // memory, a large one that should not, then two small ones that should get the first memory
    // again.
    for (const std::string& value :
         {std::string(300, 'v'), std::string("a"), std::string(9000, 'w'), std::string("b"), std::string("c")}) {
      // Declared outside the inner block because it is needed after the reply and its framing have
      // been destroyed, when their memory has been given up.
      size_t capacity = 0;
      {
        ReplyRecord reply(r);
        ResponseWriter w(reply);
        w.header().set("X-V", value);
        // This status has no body, so the framing yields a single segment, the header block whose
        // memory is being watched.
        w.writeHeader(204);
        reply.finish();
        SteppedFraming framing({}, kDate);
        // The segments belong to the framing and go with it at the end of this block. The address
        // and capacity are therefore copied out, and the addresses are later only compared, not
        // read through.
        const BodySegments& segments = framing.next(reply).segments;
        ASSERT_EQ(segments.size(), 1u);
        EXPECT_EQ(segments[0].bytes, head("HTTP/1.1 204 No Content", "X-V: " + value + "\r\nDate: " + kDate + "\r\n"));
        blocks.push_back(segments[0].bytes.data());
        lastBlock = segments[0].bytes.data();
        capacity = segments[0].bytes.capacity();
      }
      // Memory of the same size, taken and held once the reply is gone: had
      // the block's memory gone back to the allocator, this would take it.
      hogs.emplace_back().reserve(capacity);
    }
    // These compare addresses and not text. The second reply got the memory of the first, although
    // that reply was gone and memory of the same capacity had been asked for in between.
    EXPECT_EQ(blocks[1], blocks[0]);
    EXPECT_NE(blocks[2], blocks[1]);
    EXPECT_EQ(blocks[3], blocks[0]) << "the large block's memory is not kept in place of the usual one";
    EXPECT_EQ(lastBlock, blocks[0]);
  }).join();
}

TEST(Framing, StatusOutsideRangeFailsTheHandler) {
  Request req = parsedRequest("GET", "/x");
  // The codes lie just outside three digits on both sides, at zero and below zero. The first code
  // past the lower end is 99 and past the upper end 1000, while 999 is accepted further down.
  for (int code : {0, 99, 1000, -200}) {
    ReplyRecord reply(req);
    ResponseWriter w(reply);
    EXPECT_THROW(w.writeHeader(code), std::exception) << code;
  }
  ReplyRecord reply(req);
  ResponseWriter w(reply);
  EXPECT_NO_THROW(w.writeHeader(999));
  reply.finish();
  // There is no reason phrase for 999, but the space after the code stays, as the status line
  // needs it even when the phrase is empty.
  EXPECT_EQ(flattenSegments(frameResponse(reply, {}, kDate).segments),
            "HTTP/1.1 999 \r\nDate: " + kDate + "\r\nContent-Length: 0\r\n\r\n");
}

TEST(Framing, MissingTypeIsDetectedFromTheFirstBytes) {
  Request req = parsedRequest("GET", "/x");
  ReplyRecord reply(req);
  ResponseWriter w(reply);
  // No type was set, so the opening html tag decides it. The type found is the server's addition
  // and stands after the length in the head; the body is 28 bytes long.
  w.write("<html><body>hi</body></html>");
  reply.finish();
  EXPECT_EQ(flattenSegments(frameResponse(reply, {}, kDate).segments),
            "HTTP/1.1 200 OK\r\nDate: " + kDate +
                "\r\nContent-Length: 28\r\nContent-Type: text/html; charset=utf-8\r\n\r\n<html><body>hi</body></html>");

  // A set Content-Encoding means the bytes say nothing about the type.
  ReplyRecord gzReply(req);
  ResponseWriter gz(gzReply);
  gz.header().set("Content-Encoding", "gzip");
  // The same opening tag as above would give an HTML type. With the encoding set, the reply must
  // go out with no Content-Type rather than one guessed from encoded bytes.
  gz.write("<html>");
  gzReply.finish();
  EXPECT_EQ(flattenSegments(frameResponse(gzReply, {}, kDate).segments),
            "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nDate: " + kDate + "\r\nContent-Length: 6\r\n\r\n<html>");
}

}  // namespace
}  // namespace tovrin

namespace tovrin {
namespace {

// The persistence decision alone: request, header block and request body in,
// close / linger / the server's Connection value out.
TEST(Framing, PersistenceDecision) {
  // One input to the decision and its four results. The plan is filled in by hand from these
  // values, so combinations can be tried without a handler that produces them.
  struct Row {
    const char* name;
    int minor;
    std::string method;
    std::vector<std::pair<std::string, std::string>> requestFields;
    std::string handlerConnection;  // "" for none
    int status;
    int64_t contentLength;  // -1: unknown
    bool closeDelimited;
    UnreadBodyOutcome body;
    // The third flag says whether the handler's own Connection field is to be removed from the
    // head. It is set in closing rows where the handler had no such field as well, so it does not
    // show that one was there.
    bool close, linger, drop;
    // The value the server writes itself, empty for none. A reply that closes can have it empty:
    // over 1.0 the close needs no announcement, and a close from the handler already stands in the
    // head.
    std::string connection;
  };
  const Row rows[] = {
      {"1.1 with a length stays", 1, "GET", {}, "", 200, 2, false, {}, false, false, false, ""},
      {"1.1 chunked stays", 1, "GET", {}, "", 200, -1, false, {}, false, false, false, ""},
      {"1.1 asking to close",
       1,
       "GET",
       {{"Connection", "Keep-Alive, Close"}},
       "",
       200,
       2,
       false,
       {},
       true,
       false,
       true,
       "close"},
      {"handler closes, its field kept", 1, "GET", {}, "close", 200, 2, false, {}, true, false, false, ""},
      {"handler's other Connection field gives way",
       1,
       "GET",
       {{"Connection", "close"}},
       "upgrade",
       200,
       2,
       false,
       {},
       true,
       false,
       true,
       "close"},
      {"1.0 without keep-alive", 0, "GET", {}, "", 200, 2, false, {}, true, false, true, ""},
      {"1.0 keep-alive with a length",
       0,
       "GET",
       {{"Connection", "keep-alive"}},
       "",
       200,
       2,
       false,
       {},
       false,
       false,
       false,
       "keep-alive"},
      {"1.0 keep-alive, handler's own Connection",
       0,
       "GET",
       {{"Connection", "keep-alive"}},
       "x",
       200,
       2,
       false,
       {},
       false,
       false,
       false,
       ""},
      {"1.0 keep-alive without a length",
       0,
       "GET",
       {{"Connection", "keep-alive"}},
       "",
       200,
       -1,
       true,
       {},
       true,
       false,
       true,
       ""},
      {"1.0 keep-alive HEAD without a length",
       0,
       "HEAD",
       {{"Connection", "keep-alive"}},
       "",
       200,
       -1,
       false,
       {},
       false,
       false,
       false,
       "keep-alive"},
      {"1.0 keep-alive 304",
       0,
       "GET",
       {{"Connection", "keep-alive"}},
       "",
       304,
       -1,
       false,
       {},
       false,
       false,
       false,
       "keep-alive"},
      {"1.0 with Transfer-Encoding",
       0,
       "POST",
       {{"Connection", "keep-alive"}, {"Transfer-Encoding", "chunked"}},
       "",
       200,
       2,
       false,
       {},
       true,
       true,
       true,
       ""},
      {"chunks beside a length",
       1,
       "POST",
       {{"Transfer-Encoding", "chunked"}, {"Content-Length", "3"}},
       "",
       200,
       2,
       false,
       {},
       true,
       true,
       true,
       "close"},
      {"CONNECT", 1, "CONNECT", {}, "", 200, 2, false, {}, true, false, true, "close"},
      {"unread body of 100-continue",
       1,
       "POST",
       {{"Expect", "100-continue"}, {"Content-Length", "5"}},
       "",
       200,
       2,
       false,
       {},
       true,
       true,
       true,
       "close"},
      {"body too large to read, 1.0 too",
       0,
       "POST",
       {{"Content-Length", "300000"}},
       "",
       200,
       2,
       false,
       {true, false},
       true,
       true,
       true,
       "close"},
      {"body could not be read",
       1,
       "POST",
       {{"Content-Length", "10"}},
       "",
       200,
       2,
       false,
       {false, true},
       true,
       false,
       true,
       "close"},
      {"malformed chunks: the close lingers",
       1,
       "POST",
       {{"Transfer-Encoding", "chunked"}},
       "",
       200,
       2,
       false,
       {false, true, true},
       true,
       true,
       true,
       "close"},
      {"malformed chunks, 1.0 keep-alive: lingers, no Connection field",
       0,
       "POST",
       {{"Connection", "keep-alive"}, {"Content-Length", "10"}},
       "",
       200,
       2,
       false,
       {false, true, true},
       true,
       true,
       true,
       ""},
      {"identity body ends with the close", 1, "GET", {}, "", 200, -1, true, {}, true, false, true, "close"},
      {"101 keeps its Connection",
       1,
       "GET",
       {{"Connection", "close"}},
       "upgrade",
       101,
       -1,
       false,
       {},
       true,
       false,
       false,
       ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const Request r = parsedRequest(row.method, "/x", row.requestFields, version(row.minor));
    HeaderBlockPlan plan;
    plan.status = row.status;
    // Repeats the rule for statuses without a body: interim ones, 204 and 304. The 101 row depends
    // on it, as does the 304 row, where a missing length must not force a close.
    plan.bodyAllowed = row.status >= 200 && row.status != 204 && row.status != 304;
    plan.contentLength = row.contentLength;
    plan.closeDelimited = row.closeDelimited;
    // An empty string in the row means the handler set no Connection field. Setting an empty value
    // instead would leave a field in the plan, which is another input.
    if (!row.handlerConnection.empty()) plan.fields.set("Connection", row.handlerConnection);
    const Persistence p = decidePersistence(r, plan, row.body);
    EXPECT_EQ(p.close, row.close);
    EXPECT_EQ(p.linger, row.linger);
    EXPECT_EQ(p.dropHandlerConnection, row.drop);
    EXPECT_EQ(p.connection, row.connection);
  }
}

// decidePersistence answers the usual keep-alive request without weighing
// every rule; over every mix of what can close a connection (version,
// method, request body and its framing, Connection fields on either side,
// Expect, a close-delimited body, what became of an unread body) it must
// decide as the rules in full do.
TEST(Framing, PersistenceShortcutDecidesAsTheFullRules) {
  using testing::FieldList;
  const std::vector<std::pair<std::string, FieldList>> bodies = {
      {"no body", {}},
      {"a body", {{"Content-Length", "5"}}},
      {"an empty body", {{"Content-Length", "0"}}},
      {"chunked", {{"Transfer-Encoding", "chunked"}}},
      {"chunked beside a length", {{"Transfer-Encoding", "chunked"}, {"Content-Length", "5"}}},
  };
  const std::vector<FieldList> requestFields = {
      {}, {{"Connection", "close"}}, {{"Connection", "keep-alive"}}, {{"Expect", "100-continue"}}, {{"Host", "a"}}};
  // No trouble, a body too large, a body that could not be read, and one that failed through
  // malformed chunks. The third flag comes together with the second, as in the rows of the table
  // above.
  const std::vector<UnreadBodyOutcome> outcomes = {{}, {true, false, false}, {false, true, false}, {false, true, true}};
  // The loops make 200 requests with 72 plans and outcomes each, 14400 decisions compared in all.
  // An exhaustive mix is used because a shortcut goes wrong in combinations that nobody would
  // think to list.
  for (int minor : {0, 1}) {
    for (const char* method : {"GET", "HEAD", "POST", "CONNECT"}) {
      for (const auto& [bodyName, bodyFields] : bodies) {
        for (const FieldList& extra : requestFields) {
          // Copied because the extra fields are appended to it; the list of bodies has to stay as
          // it is for the next round.
          FieldList fields = bodyFields;
          fields.insert(fields.end(), extra.begin(), extra.end());
          // CONNECT names a host and port where the other methods name a path, so the request
          // needs another target to be a proper one.
          const std::string target = std::string(method) == "CONNECT" ? "example.com:443" : "/x";
          const Request r = parsedRequest(method, target, fields, version(minor));
          for (const char* handlerConnection : {"", "close", "x"}) {
            for (bool closeDelimited : {false, true}) {
              for (int status : {200, 101, 304}) {
                for (const UnreadBodyOutcome& body : outcomes) {
                  HeaderBlockPlan plan;
                  plan.status = status;
                  plan.bodyAllowed = status == 200;
                  // 2 where a body is allowed and -1, unknown, where it is not. Some mixes, such
                  // as a known length with a close-delimited body, are contradictory; they are
                  // kept, since both functions are given the same plan and only have to agree.
                  plan.contentLength = status == 200 ? 2 : -1;
                  plan.closeDelimited = closeDelimited;
                  if (*handlerConnection != '\0') plan.fields.set(kConnection, handlerConnection);
                  const Persistence quick = decidePersistence(r, plan, body);
                  // The long form serves as the reference, so a rule added to it and forgotten in
                  // the shortcut shows here. A mistake present in both would not; the rows of the
                  // table above cover the expected values themselves.
                  const Persistence full = decidePersistenceInFull(r, plan, body);
                  const std::string what = std::string(version(minor)) + " " + method + " " + bodyName + " " +
                                           ::testing::PrintToString(extra) + " handler " + handlerConnection +
                                           (closeDelimited ? " close-delimited" : "") + " " + std::to_string(status);
                  EXPECT_EQ(quick.close, full.close) << what;
                  EXPECT_EQ(quick.linger, full.linger) << what;
                  EXPECT_EQ(quick.dropHandlerConnection, full.dropHandlerConnection) << what;
                  EXPECT_EQ(quick.connection, full.connection) << what;
                }
              }
            }
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace tovrin
