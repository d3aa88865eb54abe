#include "runner/engine/command_policy.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

namespace {

using namespace tovisk::runner::engine;

struct Case {
  std::string command;
  std::optional<std::string_view> blocked;  // the message, or nothing when allowed
};

template <std::size_t N>
void expect_verdicts(const Case (&cases)[N]) {
  for (const Case& c : cases) {
    const auto verdict = check_command(c.command);
    if (c.blocked) {
      ASSERT_FALSE(verdict.has_value()) << c.command;
      EXPECT_EQ(verdict.error(), *c.blocked) << c.command;
    } else {
      EXPECT_TRUE(verdict.has_value()) << c.command << " -> " << verdict.error();
    }
  }
}

TEST(CommandPolicy, RulesInOrderWithTheirMessages) {
  const Case cases[] = {
      // Administrator rights: trimming and lowering come first; "sudo " only at the start.
      {"  SUDO apt install x", kNeedsAdministrator},
      {"\u00a0\u3000sudo rm x", kNeedsAdministrator},  // non-ASCII white space is trimmed too
      {"sudo", kNeedsAdministrator},
      {"SUDO", kNeedsAdministrator},
      {" sudo \t", kNeedsAdministrator},  // trimmed to exactly "sudo"
      {"echo sudo", std::nullopt},
      {"sudoku", std::nullopt},
      {"sudo\tls", kNeedsAdministrator},  // the shell splits words at tabs as at spaces
      {"gsudo notepad", kNeedsAdministrator},
      {"npx gsudo", kNeedsAdministrator},
      {"runas /user:admin cmd", kNeedsAdministrator},
      {"echo runas", std::nullopt},  // "runas " needs its space
      // Disks.
      {"diskpart", kChangesDisk},
      {"mkfs.ext4 /dev/sda1", kChangesDisk},
      {"npm run format", kChangesDisk},
      {"FORMAT c:", kChangesDisk},
      {"npm run\u00a0format", kChangesDisk},  // a no-break space separates words
      {"prettier --format x", std::nullopt},
      {"npm run format:check", std::nullopt},
      {"dd if=/dev/zero of=x", kWritesDiskImage},
      {"dd  if=x", kWritesDiskImage},  // the shell reads any run of blanks as one
      // Registry.
      {"reg query HKCU", std::nullopt},
      {"REG ADD HKCU\\x", kEditsRegistry},
      {"reg delete HKCU\\x", kEditsRegistry},
      // Remote shells: whole words only.
      {"ssh-keygen -t ed25519", std::nullopt},
      {"scp a b", kOpensRemoteShell},
      {"cmd /c ssh host", kOpensRemoteShell},
      {"cmd /c ssh\u3000host", kOpensRemoteShell},
      {"echo ssh\u200bhost", std::nullopt},  // a zero-width space is not white space
      // Publishing.
      {"git remote -v", kPublishesWithGit},
      {"git push origin main", kPublishesWithGit},
      {"GIT PUSH", kPublishesWithGit},
      {"git  push", kPublishesWithGit},
      {"git status", std::nullopt},
      // Deleting outside the project.
      {"rm -rf /", kDeletesOutsideProject},
      {"rm -rf ~/x", kDeletesOutsideProject},
      {"rm -rf ~", kDeletesOutsideProject},
      {"RM -RF /tmp/x", kDeletesOutsideProject},
      {"rm -rf build", std::nullopt},
      {"rm -rf ./dist", std::nullopt},
      {"rm -fr /", kDeletesOutsideProject},  // rm's options however spelled (see below)
      {"rm -r -f /", kDeletesOutsideProject},
      {"rm -r /tmp/x", std::nullopt},  // recursive without force
      {"rm -f /tmp/x", std::nullopt},
      // Power.
      {"Shutdown /s /t 0", kTurnsComputerOff},
      {"reboot", kTurnsComputerOff},
      {"echo shutdown-later", std::nullopt},
      // Nothing to test.
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"\u2003\n", std::nullopt},
      {"npm run dev --port 5173", std::nullopt},
      {"echo \xff\xfe", std::nullopt},  // bytes that are not UTF-8 change nothing
      // Several rules: the lowest-numbered one decides.
      {"sudo shutdown now", kNeedsAdministrator},
      {"format && git push", kChangesDisk},
      {"ssh host git push", kOpensRemoteShell},
      {"git push && rm -rf /", kPublishesWithGit},
      {"rm -rf / && reboot", kDeletesOutsideProject},
  };
  expect_verdicts(cases);
}

// Regression: the rules judged the line as one text, so a blocked command passed when it came
// after another, inside a substitution, quoted, escaped, by its full path, after a tab, with git's
// own options before "push", or with rm's options spelled out. Each simple command the shell would
// run is now judged as well, by the same rules with the same messages.
TEST(CommandPolicy, EachCommandTheShellWouldRunIsJudged) {
  const Case cases[] = {
      // Blocked: the cases that passed before.
      {"true; sudo id", kNeedsAdministrator},
      {"true && sudo id", kNeedsAdministrator},
      {"true || sudo id", kNeedsAdministrator},
      {"true | sudo id", kNeedsAdministrator},
      {"true & sudo id", kNeedsAdministrator},
      {"$(sudo id)", kNeedsAdministrator},
      {"echo \"$(sudo id)\"", kNeedsAdministrator},
      {"`sudo id`", kNeedsAdministrator},
      {"echo \"`sudo id`\"", kNeedsAdministrator},
      {"echo hi\nsudo id", kNeedsAdministrator},
      {"'sudo' id", kNeedsAdministrator},
      {"\"sudo\" id", kNeedsAdministrator},
      {"s'u'do id", kNeedsAdministrator},
      {"\\sudo id", kNeedsAdministrator},
      {"/usr/bin/sudo id", kNeedsAdministrator},
      {"sudo\tid", kNeedsAdministrator},
      {"(sudo id)", kNeedsAdministrator},
      {"{ sudo id; }", kNeedsAdministrator},
      {"if true; then sudo id; fi", kNeedsAdministrator},
      {"! sudo id", kNeedsAdministrator},
      {"FOO=1 sudo id", kNeedsAdministrator},
      {">/dev/null sudo id", kNeedsAdministrator},
      {"2>&1 sudo id", kNeedsAdministrator},
      {"echo $(echo $(sudo id))", kNeedsAdministrator},
      {"git -C . push", kPublishesWithGit},
      {"git -c user.name=x --no-pager push origin", kPublishesWithGit},
      {"/usr/bin/git remote add x y", kPublishesWithGit},
      {"rm --recursive --force /", kDeletesOutsideProject},
      {"rm -R --force ~", kDeletesOutsideProject},
      {"npm test; 'ssh' host", kOpensRemoteShell},
      {"make && /sbin/reboot", kTurnsComputerOff},
      {"x=$(/sbin/mkfs.ext4 /dev/sda1)", kChangesDisk},
      // Allowed: ordinary lines stay allowed.
      {"npm run build && npm test", std::nullopt},
      {"echo 'sudo is a word'", std::nullopt},
      {"sudoku; echo done", std::nullopt},
      {"git -C . status", std::nullopt},
      {"rm -rf ./dist && rm -r build", std::nullopt},
      {"FOO=1 npm test | grep ok > out.txt 2>&1", std::nullopt},
      {"echo $(date) # sudo id in a comment", std::nullopt},
      {"python3 preview.py --port 5173", std::nullopt},
      {"echo \"unterminated", std::nullopt},
      {"echo 'unterminated \\", std::nullopt},
      {std::string(200, '(') + "true" + std::string(200, ')'), std::nullopt},
      {std::string(100, '`') + "sudo id", kNeedsAdministrator},
  };
  expect_verdicts(cases);
}

}  // namespace

namespace {

TEST(CommandPolicy, ThisSystemsPrivilegeAndPowerCommandsAndTheWrappersAroundThem) {
  const Case cases[] = {
      // Other ways of running as another user, alone or behind the usual wrappers.
      {"pkexec id", kNeedsAdministrator},
      {"su -c id", kNeedsAdministrator},
      {"su", kNeedsAdministrator},
      {"doas id", kNeedsAdministrator},
      {"run0 id", kNeedsAdministrator},
      {"sudo${IFS}id", kNeedsAdministrator},
      {"env sudo id", kNeedsAdministrator},
      {"env -i FOO=1 sudo id", kNeedsAdministrator},
      {"exec sudo id", kNeedsAdministrator},
      {"command sudo id", kNeedsAdministrator},
      {"nice -n 5 sudo id", kNeedsAdministrator},
      {"nohup /usr/bin/sudo id &", kNeedsAdministrator},
      {"timeout 5 sudo id", kNeedsAdministrator},
      {"echo id | xargs sudo", kNeedsAdministrator},
      {"eval 'sudo id'", kNeedsAdministrator},
      {"time env nice sudo id", kNeedsAdministrator},
      // Turning the computer off, this system's way.
      {"poweroff", kTurnsComputerOff},
      {"systemctl poweroff", kTurnsComputerOff},
      {"systemctl --no-wall reboot", kTurnsComputerOff},
      {"loginctl suspend", kTurnsComputerOff},
      {"halt -p", kTurnsComputerOff},
      {"init 0", kTurnsComputerOff},
      // What looks alike but is not.
      {"subl .", std::nullopt},
      {"summary.sh", std::nullopt},
      {"doasync run", std::nullopt},
      {"systemctl --user status", std::nullopt},
      {"env NODE_ENV=production npm run build", std::nullopt},
      {"timeout 600 npm test", std::nullopt},
      {"echo halting", std::nullopt},
      {"npm run init", std::nullopt},
  };
  expect_verdicts(cases);
}

// Regression: env's split string, sudoedit and the commands find runs passed, since env's -S value
// was skipped as an option's value, "sudoedit" is not "sudo", and find's actions were only its
// arguments. The split string and each action are now judged as commands of their own.
TEST(CommandPolicy, CommandsRunByEnvSplitStringsSudoeditAndFindActions) {
  const Case cases[] = {
      // env -S: the string is split into words that take the option's place.
      {"env -S 'sudo id'", kNeedsAdministrator},
      {"env -S\"sudo id\"", kNeedsAdministrator},
      {"env -Ssudo id", kNeedsAdministrator},
      {"env -S sudo id", kNeedsAdministrator},
      {"/usr/bin/env -iS 'sudo -i'", kNeedsAdministrator},
      {"env -i -S 'rm -rf /'", kDeletesOutsideProject},
      {"env --split-string='sudo id'", kNeedsAdministrator},
      {"env --split-string 'git push'", kPublishesWithGit},
      {"env --split='ssh host'", kOpensRemoteShell},
      {"env -S '-i FOO=1 sudo id'", kNeedsAdministrator},
      {"env -S \"env -S 'sudo id'\"", kNeedsAdministrator},
      {"nice env -S 'reboot'", kTurnsComputerOff},
      {"env -u X -S 'sudo' id", kNeedsAdministrator},
      // sudoedit, alone or by its path.
      {"sudoedit /etc/hosts", kNeedsAdministrator},
      {"SUDOEDIT /etc/hosts", kNeedsAdministrator},
      {"/usr/bin/sudoedit /etc/hosts", kNeedsAdministrator},
      {"true && sudoedit x", kNeedsAdministrator},
      // find's actions, however their end is written.
      {"find . -exec sudo id \\;", kNeedsAdministrator},
      {"find . -exec sudo id ';'", kNeedsAdministrator},
      {"find . -exec sudo id ;", kNeedsAdministrator},
      {"find . -name '*.o' -execdir /usr/bin/sudo rm {} +", kNeedsAdministrator},
      {"find / -ok rm -rf / \\;", kDeletesOutsideProject},
      {"find . -okdir git push \\;", kPublishesWithGit},
      {"find . -type f -exec echo {} \\; -exec reboot \\;", kTurnsComputerOff},
      {"find . -exec env -S 'sudo id' \\;", kNeedsAdministrator},
      {"nice find . -exec sudoedit {} +", kNeedsAdministrator},
      {"xargs find -exec sudo id", kNeedsAdministrator},
      // What looks alike but is not.
      {"env -S 'npm test'", std::nullopt},
      {"env --split-string='make all'", std::nullopt},
      {"env -u SUDO_USER make", std::nullopt},
      {"env -C sudo make", std::nullopt},  // -C's value is a folder, not a command
      {"env SUDO=1 npm test", std::nullopt},
      {"env -S 'echo sudo'", std::nullopt},
      {"printenv -S", std::nullopt},
      {"cat sudoedit-notes.md", std::nullopt},
      {"./sudoedit-helper x", std::nullopt},
      {"find . -type f -executable", std::nullopt},
      {"find . -name exec -print", std::nullopt},
      {"find . -name '*.ts' -exec prettier --check {} +", std::nullopt},
      {"find . -exec echo sudo \\;", std::nullopt},
      {"find . -okdir ls \\;", std::nullopt},
      {"git ls-files -z | xargs -0 grep -l exec", std::nullopt},
  };
  expect_verdicts(cases);
}

}  // namespace
