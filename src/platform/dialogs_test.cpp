/*
 * Exercises both backends on whatever platform the tests are built for, by calling desktop:: and
 * macos:: directly. Fake zenity, notify-send, xdg-open and osascript programs stand in for the
 * real ones: install() sets the exit status and output of the calls that follow, and lastArgs()
 * gives the latest call's arguments without the program name. The tests check the exact arguments
 * and how each status and output turns into an answer or an error. The login-item tests write
 * entries under a temporary home and compare their content.
 */
#include "platform/dialogs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "util/testing.h"

namespace pageloom::platform {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using pageloom::testing::FakePrograms;
using pageloom::testing::ScopedEnv;
using pageloom::testing::TempHome;
using pageloom::testing::readFile;
using pageloom::testing::writeFile;

// Holds characters that matter to one layer or another: AppleScript literals escape the quotes and
// the backslash, notification bodies escape the tags and the ampersand, and zenity must get the
// whole text unchanged, newline included.
const std::string kTricky = "Say \"hi\" \\ to <b>you</b> & me\nnext line";

TEST(DesktopDialogs, ThreeButtonPromptAnswers) {
  FakePrograms fakes;
  struct Case {
    const char* name;
    int status;
    const char* out;
    bool ok;
    ConfirmChoice want;
  };
  // Status 1 stands for both Deny and the extra button, so only the output tells them apart. An
  // output that is neither empty nor the trust label is an error, not a silent Deny, and so is a
  // status other than 0, 1 or 5.
  const Case cases[] = {
      {"allow once", 0, "", true, ConfirmChoice::ConfirmAllowOnce},
      {"trust", 1, "Trust this folder\n", true, ConfirmChoice::ConfirmTrustFolder},
      {"deny", 1, "", true, ConfirmChoice::ConfirmDeny},
      {"timed out", 5, "", true, ConfirmChoice::ConfirmDeny},
      {"broken", 255, "", false, ConfirmChoice::ConfirmDeny},
      {"unknown extra button", 1, "Something else\n", false, ConfirmChoice::ConfirmDeny},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakes.install("zenity", c.status, c.out);
    auto r = desktop::Confirm("Page Loom", kTricky, true);
    ASSERT_EQ(r.ok(), c.ok);
    // `want` counts only in rows that succeed; in the failing rows it is a filler.
    if (c.ok) {
      EXPECT_EQ(*r, c.want);
    }
    // Confirm inserts the extra button at index 7 of its list, right after the cancel label; here
    // it is at index 6, as "zenity" itself is left out. The 120 is kDialogTimeoutSeconds.
    EXPECT_THAT(fakes.lastArgs("zenity"),
                ElementsAre("--question", "--no-markup", "--title=Page Loom", "--text=" + kTricky,
                            "--ok-label=Allow Once", "--cancel-label=Deny", "--extra-button=Trust this folder",
                            "--default-cancel", "--timeout=120"));
  }
  // No dialog program at all (only the fakes folder on the search path, so a
  // zenity installed on the machine is not found either).
  fakes.remove("zenity");
  ScopedEnv onlyFakes("PATH", fakes.dir());
  // A dialog that cannot be started is an error, so callers can tell it from a user who said no.
  EXPECT_FALSE(desktop::Confirm("Page Loom", "m", true).ok());
  EXPECT_FALSE(desktop::ConfirmWithButtons("Page Loom", "m", "Trust").ok());
}

TEST(DesktopDialogs, TwoButtonPrompts) {
  FakePrograms fakes;
  struct Case {
    int status;
    bool ok;
    bool want;
  };
  // 0 is the OK button, 1 is Deny and 5 is zenity's own time-out, which counts as a refusal. 2
  // stands for any other status and must come back as an error.
  const Case cases[] = {{0, true, true}, {1, true, false}, {5, true, false}, {2, false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    fakes.install("zenity", c.status);
    auto r = desktop::ConfirmWithButtons("Trust?", kTricky, "Trust Folder");
    ASSERT_EQ(r.ok(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*r, c.want);
    }
    EXPECT_THAT(fakes.lastArgs("zenity"),
                ElementsAre("--question", "--no-markup", "--title=Trust?", "--text=" + kTricky,
                            "--ok-label=Trust Folder", "--cancel-label=Deny", "--default-cancel", "--timeout=120"));
  }
  // Without the trust offer, Confirm goes through ConfirmWithButtons with the label "Allow", which
  // is at index 4 after --question, --no-markup, the title and the text.
  fakes.install("zenity", 0);
  EXPECT_EQ(*desktop::Confirm("T", "m", false), ConfirmChoice::ConfirmAllowOnce);
  EXPECT_EQ(fakes.lastArgs("zenity")[4], "--ok-label=Allow");
  fakes.install("zenity", 1);
  EXPECT_EQ(*desktop::Confirm("T", "m", false), ConfirmChoice::ConfirmDeny);
}

TEST(DesktopDialogs, NotifyPickerAndBrowser) {
  FakePrograms fakes;
  fakes.install("notify-send");
  ASSERT_TRUE(desktop::Notify("Page Loom", kTricky).ok());
  // Only the body is escaped, since notification servers may read it as markup; the title goes out
  // as given, and quotes, backslash and newline are left alone.
  EXPECT_THAT(fakes.lastArgs("notify-send"),
              ElementsAre("--app-name=Page Loom", "Page Loom",
                          "Say \"hi\" \\ to &lt;b&gt;you&lt;/b&gt; &amp; me\nnext line"));
  fakes.install("notify-send", 1);
  EXPECT_FALSE(desktop::Notify("Page Loom", "x").ok());

  // Both trailing newlines are cut, while the space inside the path stays.
  fakes.install("zenity", 0, "/home/u/My Folder\n\n");
  auto chosen = desktop::SelectFolder("Choose a folder to trust");
  ASSERT_TRUE(chosen.ok());
  EXPECT_TRUE(chosen->chosen);
  EXPECT_EQ(chosen->path, "/home/u/My Folder");
  EXPECT_THAT(fakes.lastArgs("zenity"),
              ElementsAre("--file-selection", "--directory", "--title=Choose a folder to trust"));
  // Status 1 is a cancelled picker: the call succeeds with `chosen` false. The 3 set further down
  // is a real failure.
  fakes.install("zenity", 1);
  auto cancelled = desktop::SelectFolder("p");
  ASSERT_TRUE(cancelled.ok());
  EXPECT_FALSE(cancelled->chosen);
  fakes.install("zenity", 3);
  EXPECT_FALSE(desktop::SelectFolder("p").ok());
  fakes.install("zenity", 0, "/home/u/notes/wiki.html\n");
  auto file = desktop::SelectFile("Page History");
  ASSERT_TRUE(file.ok());
  EXPECT_EQ(file->path, "/home/u/notes/wiki.html");
  EXPECT_THAT(fakes.lastArgs("zenity"), ElementsAre("--file-selection", "--title=Page History",
                                                    "--file-filter=Pages | *.html *.htm *.pageloom",
                                                    "--file-filter=All files | *"));
  fakes.install("zenity", 1);
  EXPECT_FALSE(desktop::SelectFile("p")->chosen);

  fakes.install("xdg-open");
  // The space shows that the target arrives as one argument, with no shell to split it.
  ASSERT_TRUE(desktop::OpenURL("http://127.0.0.1:4000/a b.html").ok());
  EXPECT_THAT(fakes.lastArgs("xdg-open"), ElementsAre("http://127.0.0.1:4000/a b.html"));
  fakes.install("xdg-open", 4);
  auto failed = desktop::OpenURL("x");
  ASSERT_FALSE(failed.ok());
  // The message names the program and its status, so a change to exitError's wording shows up
  // here.
  EXPECT_EQ(failed.error().message(), "xdg-open: exit status 4");
}

TEST(DesktopDialogs, AutostartEntryQuotesTheExecutable) {
  TempHome home;
  // Has the characters that the Exec rules treat specially (double quote, dollar, backquote,
  // backslash and percent) next to a space and an apostrophe, which need nothing more than the
  // surrounding quotes.
  const std::string exe = "/opt/Page Loom/it's \"$HOME\" 100% `x` \\bin/pageloom";
  ASSERT_TRUE(desktop::SetLoginItem(true, "/usr/bin/pageloom").ok());
  const std::string path = home / ".config/autostart/pageloom.desktop";
  // Replaces the entry written just before, so the comparison below also shows that nothing of the
  // old one is left.
  ASSERT_TRUE(desktop::SetLoginItem(true, exe).ok());
  // Two rounds of escaping show here. A double quote first gets a backslash, which the second
  // round doubles, so it ends up behind two; a backslash becomes two and then four. A percent sign
  // is only doubled, as the second round does not touch it.
  EXPECT_EQ(readFile(path),
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Name=Page Loom\n"
            "Exec=\"/opt/Page Loom/it's \\\\\"\\\\$HOME\\\\\" 100%% \\\\`x\\\\` \\\\\\\\bin/pageloom\"\n"
            "X-GNOME-Autostart-enabled=true\n");
  ASSERT_TRUE(desktop::SetLoginItem(false, exe).ok());
  EXPECT_FALSE(pageloom::testing::exists(path));
  // The entry is already gone, and removing it again still succeeds.
  EXPECT_TRUE(desktop::SetLoginItem(false, exe).ok());
  {
    // An absolute XDG_CONFIG_HOME takes the place of ~/.config, and the missing folders below it
    // are created.
    ScopedEnv xdg("XDG_CONFIG_HOME", home / "xdg");
    ASSERT_TRUE(desktop::SetLoginItem(true, "/x").ok());
    EXPECT_TRUE(pageloom::testing::exists(home / "xdg/autostart/pageloom.desktop"));
  }
}

TEST(DesktopDialogs, AutostartRewriteKeepsTheUsersSwitchOff) {
  TempHome home;
  const std::string path = home / ".config/autostart/pageloom.desktop";
  struct Case {
    const char* name;
    const char* before;
    const char* tail;
  };
  // `tail` is what must follow the Exec line. The GNOME row also covers CRLF line ends and spaces
  // around "=", and the last row shows that Hidden counts only inside [Desktop Entry].
  // Hidden=false is not copied, since a shown entry has no Hidden line.
  const Case cases[] = {
      {"hidden by the user", "[Desktop Entry]\nType=Application\nExec=/old/pageloom\nHidden=true\n",
       "X-GNOME-Autostart-enabled=true\nHidden=true\n"},
      {"switched off in GNOME", "[Desktop Entry]\r\nExec=/old\r\nX-GNOME-Autostart-enabled = false\r\n",
       "X-GNOME-Autostart-enabled=false\n"},
      {"shown again", "[Desktop Entry]\nHidden=false\nX-GNOME-Autostart-enabled=true\n",
       "X-GNOME-Autostart-enabled=true\n"},
      {"key of another group", "[Desktop Entry]\nExec=/old\n[Desktop Action x]\nHidden=true\n",
       "X-GNOME-Autostart-enabled=true\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(path, c.before);
    ASSERT_TRUE(desktop::SetLoginItem(true, "/new/pageloom").ok());
    // All but the switch-off is built anew: the old Exec path is gone in each row.
    EXPECT_EQ(readFile(path), std::string("[Desktop Entry]\nType=Application\nName=Page Loom\nExec=\"/new/pageloom\"\n") +
                                  c.tail);
  }
}

TEST(MacDialogs, ScriptsAreExact) {
  FakePrograms fakes;
  const std::string dialogTail = " default button \"Deny\" with icon caution giving up after 120";
  // kTricky as an AppleScript literal: quotes and backslash are escaped, while the tags, the
  // ampersand and the newline stay as they are.
  const std::string quoted = "\"Say \\\"hi\\\" \\\\ to <b>you</b> & me\nnext line\"";

  fakes.install("osascript", 0, "button returned:Trust this folder, gave up:false\n");
  EXPECT_EQ(*macos::Confirm("Page \"Loom\"", kTricky, true), ConfirmChoice::ConfirmTrustFolder);
  EXPECT_THAT(fakes.lastArgs("osascript"),
              ElementsAre("-e", "activate me", "-e",
                          "display dialog " + quoted + " with title \"Page \\\"Loom\\\"\" buttons {\"Deny\", "
                          "\"Allow Once\", \"Trust this folder\"}" + dialogTail));
  fakes.install("osascript", 0, "button returned:Allow Once, gave up:false\n");
  EXPECT_EQ(*macos::Confirm("T", "m", true), ConfirmChoice::ConfirmAllowOnce);
  // A dialog that gave up exits with 0 and an empty button name, which must read as Deny.
  fakes.install("osascript", 0, "button returned:, gave up:true\n");
  EXPECT_EQ(*macos::Confirm("T", "m", true), ConfirmChoice::ConfirmDeny);
  fakes.install("osascript", 1, "", "execution error");
  EXPECT_FALSE(macos::Confirm("T", "m", true).ok());

  // The label has quotes in it: the script carries them escaped, the answer comes back plain, and
  // the two must still match.
  fakes.install("osascript", 0, "button returned:Trust \"it\", gave up:false\n");
  EXPECT_TRUE(*macos::ConfirmWithButtons("T", "m", "Trust \"it\""));
  EXPECT_THAT(fakes.lastArgs("osascript"),
              ElementsAre("-e", "activate me", "-e",
                          "display dialog \"m\" with title \"T\" buttons {\"Deny\", \"Trust \\\"it\\\"\"}" + dialogTail));
  fakes.install("osascript", 0, "button returned:, gave up:true\n");
  EXPECT_FALSE(*macos::ConfirmWithButtons("T", "m", "Open"));

  fakes.install("osascript");
  ASSERT_TRUE(macos::Notify("Page Loom", "Saved \"x\"").ok());
  EXPECT_THAT(fakes.lastArgs("osascript"),
              ElementsAre("-e", "display notification \"Saved \\\"x\\\"\" with title \"Page Loom\""));

  // The cancel code is in the error text, so this passes only because osascript() collects errors
  // together with the output.
  fakes.install("osascript", 1, "", "execution error: User canceled. (-128)\n");
  auto cancelled = macos::SelectFolder("Pick");
  ASSERT_TRUE(cancelled.ok());
  EXPECT_FALSE(cancelled->chosen);
  EXPECT_THAT(fakes.lastArgs("osascript"),
              ElementsAre("-e", "activate me", "-e", "POSIX path of (choose folder with prompt \"Pick\")"));
  fakes.install("osascript", 0, "/Users/al/Site/\n");
  EXPECT_EQ(macos::SelectFolder("Pick")->path, "/Users/al/Site/");
  // The same status without -128 is a failure, not a cancelled picker.
  fakes.install("osascript", 1, "", "some other failure");
  EXPECT_FALSE(macos::SelectFolder("Pick").ok());
}

TEST(MacDialogs, LaunchAgent) {
  TempHome home;
  // The ampersand and angle brackets must come out as entities, and the space must stay without
  // quotes.
  ASSERT_TRUE(macos::SetLoginItem(true, "/Applications/A&B <x>.app/pageloom").ok());
  const std::string path = home / "Library/LaunchAgents/com.pageloom.plist";
  EXPECT_EQ(readFile(path),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
            "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
            "<plist version=\"1.0\">\n"
            "<dict>\n"
            "    <key>Label</key>\n"
            "    <string>com.pageloom</string>\n"
            "    <key>ProgramArguments</key>\n"
            "    <array>\n"
            "        <string>/Applications/A&amp;B &lt;x&gt;.app/pageloom</string>\n"
            "    </array>\n"
            "    <key>RunAtLoad</key>\n"
            "    <true/>\n"
            "</dict>\n"
            "</plist>");
  // Switching off does not use the executable, so an empty one will do; the second call finds no
  // file and still succeeds.
  ASSERT_TRUE(macos::SetLoginItem(false, "").ok());
  EXPECT_TRUE(macos::SetLoginItem(false, "").ok());
  EXPECT_FALSE(pageloom::testing::exists(path));
}

}  // namespace
}  // namespace pageloom::platform
