// Outside text as a record shows it: one line, no escape sequence, no
// credentials; and the one report text that reaches console, file and status.
#include <gtest/gtest.h>

#include <string>

#include "OutsideText.h"
#include "platform/Report.h"
#include "platform/ReportCapture.h"

namespace {

TEST(OutsideEscape, ControlsBackslashAndBadUtf8AsOctal) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"plain text: 1/2 = 0.5", "plain text: 1/2 = 0.5"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"a\nb\rc\td", "a\\012b\\015c\\011d"},
      {"\x1b[31mred\x1b[0m", "\\033[31mred\\033[0m"},
      {"\n[PID:1,TID:1] [00:00:00] <QMLOG>[x : 1] fake",
       "\\012[PID:1,TID:1] [00:00:00] <QMLOG>[x : 1] fake"},
      {"back\\slash", "back\\134slash"},
      {"\x7f", "\\177"},
      {std::string("a\0b", 3), "a\\000b"},
      {"\x85", "\\205"},                               // C1 as a byte (not UTF-8 either)
      {"\xC2\x85 \xC2\x9B", "\\302\\205 \\302\\233"},  // C1 in UTF-8: NEL, CSI
      {"\xC2\xA0", "\xC2\xA0"},                        // U+00A0 is no control
      {"\xC0\xAF", "\\300\\257"},                      // overlong '/'
      {"\xED\xA0\x80", "\\355\\240\\200"},             // a surrogate
      {"\xF4\x90\x80\x80", "\\364\\220\\200\\200"},    // above U+10FFFF
      {"\xE2\x82", "\\342\\202"},                      // cut short
      {"\xFF"
       "a",
       "\\377a"},
  };
  for (const auto& c : cases) EXPECT_EQ(outside::Escape(c.in), c.out) << c.in;
}

TEST(OutsideEscape, ResultIsOneLineOfPrintableUtf8) {
  std::string every;
  for (int i = 0; i < 256; ++i) every += static_cast<char>(i);
  std::string out = outside::Escape(every + "\xC2\x80\xC2\x9F");
  EXPECT_EQ(out, outside::ValidUtf8(out));
  for (unsigned char c : out) EXPECT_TRUE(c >= 0x20 && c != 0x7f) << static_cast<int>(c);
  EXPECT_EQ(out.find("\xC2\x80"), std::string::npos);
  EXPECT_EQ(out.find("\xC2\x9F"), std::string::npos);
}

TEST(OutsideCredentials, UserInformationHidden) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"http://user:secret@host/app.tar.gz", "http://***@host/app.tar.gz"},
      {"https://token@host:8443/a@b", "https://***@host:8443/a@b"},
      {"http://u:p@h?x=@y", "http://***@h?x=@y"},
      {"http://u:p@h#a@b", "http://***@h#a@b"},
      {"http://host/path@x", "http://host/path@x"},
      {"http://host", "http://host"},
      {"user:secret@host/x.tar.gz", "***@host/x.tar.gz"},  // libcurl takes it as http
      {"host/x.tar.gz", "host/x.tar.gz"},
      {"", ""},
      {"{\"url\": \"http://a:b@h/x\", \"other\": \"ftp://c:d@i/y\"}",
       "{\"url\": \"http://***@h/x\", \"other\": \"ftp://***@i/y\"}"},
  };
  for (const auto& c : cases) EXPECT_EQ(outside::HideCredentials(c.in), c.out) << c.in;
  EXPECT_EQ(outside::Url("http://u:p@h/\x1b[2J"), "http://***@h/\\033[2J");
}

TEST(ReportText, ArgumentsEvaluatedOnceAndCaptured) {
  int calls = 0;
  auto next = [&calls] { return ++calls; };
  ReportCapture capture;
  REPORT_ERROR("counted %d %s", next(), Quoted("a\nb").c_str());
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(capture.Message(), "counted 1 a\\012b");
  EXPECT_EQ(ReportExcerpt(std::string(5000, '\n')).substr(4 * 4096), "... (5000 bytes)");
}

}  // namespace
