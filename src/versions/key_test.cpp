/*
 * Pins down when a file's key comes from its identity and when from its path, how an identity is
 * taken back out of a key, and how folder names are cleaned. Expected digests are computed with
 * the same sha256Hex, so the tests fix what is hashed and not the hash itself.
 */
#include "versions/key.h"

#include <gtest/gtest.h>

#include "util/sha256.h"

namespace pageloom::versions {
namespace {

TEST(Key, IdentityOnlyForPageloomFilesWithAUUID) {
  const std::string upper = "<html pageloomid=\"0F8FAD5B-D9CB-469F-A165-70867728950E\">";
  struct Case {
    const char* name;
    const char* path;
    std::string content;
    std::string want;
  };
  // Rows two to six each miss one condition for an identity: the extension, the 36-character
  // shape, the attribute or the content. All of them fall back to the digest of the path.
  const Case cases[] = {
      {"upper-case extension and id", "/h/notes.PAGELOOM", upper, "id:0f8fad5b-d9cb-469f-a165-70867728950e"},
      {"html file", "/h/notes.html", upper, "path:" + util::sha256Hex("/h/notes.html")},
      {"one digit short", "/h/n.pageloom", "<html pageloomid=\"0f8fad5b-d9cb-469f-a165-70867728950\">",
       "path:" + util::sha256Hex("/h/n.pageloom")},
      {"braces", "/h/n.pageloom", "<html pageloomid=\"{0f8fad5b-d9cb-469f-a165-70867728950e}\">",
       "path:" + util::sha256Hex("/h/n.pageloom")},
      {"no id", "/h/n.pageloom", "<html>", "path:" + util::sha256Hex("/h/n.pageloom")},
      {"empty content", "/h/n.pageloom", "", "path:" + util::sha256Hex("/h/n.pageloom")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Key(c.path, c.content), c.want);
  }
}

TEST(Key, IDFromKey) {
  EXPECT_EQ(IDFromKey("id:0F8FAD5B-D9CB-469F-A165-70867728950E"),
            std::make_pair(std::string("0f8fad5b-d9cb-469f-a165-70867728950e"), true));
  // The prefix is matched by exact case, unlike the hexadecimal digits after it.
  EXPECT_FALSE(IDFromKey("ID:0f8fad5b-d9cb-469f-a165-70867728950e").second);
  EXPECT_FALSE(IDFromKey("path:abc").second);
  EXPECT_FALSE(IDFromKey("id:0f8fad5b").second);
}

TEST(Key, DisplayBase) {
  const std::string key = "id:0f8fad5b-d9cb-469f-a165-70867728950e";
  const std::string digits = util::sha256Hex(key).substr(0, 8);
  struct Case {
    const char* path;
    std::string want;
  };
  // Runs of other bytes become one underscore: the four UTF-8 bytes between "Gr" and "e" give
  // "Gr_e". Only the last extension is dropped, and a stem with nothing but dots or symbols ends
  // as "file".
  const Case cases[] = {
      {"/h/My Notes (draft).pageloom", "My_Notes_draft-" + digits},
      {"/h/....pageloom", "file-" + digits},
      {"/h/###.html", "file-" + digits},
      {"/h/.pageloom", "file-" + digits},
      {"/h/Grüße.html", "Gr_e-" + digits},
      {"/h/archive.tar.gz", "archive.tar-" + digits},
      {"/h/abcdefghijklmnopqrstuvwxyzabcdefghijklmnopqrstuvwxyzabcdefgh.html",
       "abcdefghijklmnopqrstuvwxyzabcdefghijklmn-" + digits},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(displayBase(c.path, key), c.want);
  }
}

}  // namespace
}  // namespace pageloom::versions
