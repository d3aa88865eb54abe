#include "runner/engine/command_policy.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "util/text.h"

namespace tovisk::runner::engine {
namespace {

bool contains_any(std::string_view text, std::initializer_list<std::string_view> parts) {
  return std::ranges::any_of(parts, [&](std::string_view part) { return text.contains(part); });
}

bool has_word(const std::vector<std::string_view>& words,
              std::initializer_list<std::string_view> wanted) {
  return std::ranges::any_of(words, [&](std::string_view word) {
    return std::ranges::find(wanted, word) != wanted.end();
  });
}

// Whether the text starts with the program `name` as the shell would read it: the name alone,
// or followed by anything that cannot continue a name ("sudo${IFS}id", "sudo;id").
bool starts_with_program(std::string_view t, std::string_view name) {
  if (!t.starts_with(name)) return false;
  if (t.size() == name.size()) return true;
  const char next = t[name.size()];
  return !((next >= 'a' && next <= 'z') || (next >= '0' && next <= '9') || next == '-' ||
           next == '_' || next == '.');
}

// The programs of this system that run a command with another user's rights.
bool runs_as_administrator(std::string_view t) {
  return std::ranges::any_of(std::initializer_list<std::string_view>{"sudo", "sudoedit", "su",
                                                                     "pkexec", "doas", "run0"},
                             [&](std::string_view name) { return starts_with_program(t, name); });
}

// This system's ways of turning the computer off or restarting it besides the two words.
bool turns_computer_off(std::string_view t, const std::vector<std::string_view>& words) {
  if (has_word(words, {"poweroff", "halt"})) return true;
  for (const std::string_view manager : {"systemctl", "loginctl"}) {
    if (starts_with_program(t, manager) &&
        has_word(words, {"poweroff", "reboot", "halt", "suspend", "hibernate", "kexec",
                         "hybrid-sleep", "suspend-then-hibernate"})) {
      return true;
    }
  }
  return (starts_with_program(t, "init") || starts_with_program(t, "telinit")) &&
         has_word(words, {"0", "6"});
}

// The rules in order on a normalised text: the message of the first that matches, or nothing.
std::optional<std::string_view> first_rule_matching(std::string_view t) {
  // "sudo " can only start a text longer than four characters; a four-character text is caught
  // only when it is "sudo" itself.
  if (t.starts_with("sudo ") || t == "sudo" || contains_any(t, {"gsudo", "runas "}) ||
      runs_as_administrator(t)) {
    return kNeedsAdministrator;
  }
  if (contains_any(t, {"diskpart", "mkfs"})) {
    return kChangesDisk;
  }
  const std::vector<std::string_view> words = text::split_words(t);
  if (has_word(words, {"format"})) {
    return kChangesDisk;
  }
  if (t.contains("dd if=")) {
    return kWritesDiskImage;
  }
  if (contains_any(t, {"reg add", "reg delete"})) {
    return kEditsRegistry;
  }
  if (has_word(words, {"ssh", "scp"})) {
    return kOpensRemoteShell;
  }
  if (contains_any(t, {"git push", "git remote"})) {
    return kPublishesWithGit;
  }
  if (t.contains("rm ") && t.contains("rf") && contains_any(t, {" /", " ~", "~/"})) {
    return kDeletesOutsideProject;
  }
  if (has_word(words, {"reboot", "shutdown"}) || turns_computer_off(t, words)) {
    return kTurnsComputerOff;
  }
  return std::nullopt;
}

using Words = std::vector<std::string>;

// Substitutions nested deeper than this are not looked into; the text inside them is still read
// as commands of the level that holds them.
constexpr int kMaxNesting = 32;

// Splits a command line into its simple commands as /bin/sh reads it: at ";", "&", "|", "&&",
// "||", new lines and parentheses, with the commands of each "$(...)" and `...` substitution as
// commands of their own, quotes and backslashes removed, words split at blanks, comments and
// redirections (with their targets) left out. It never fails: text it cannot make sense of still
// ends up in some command's words, so nothing slips past the rules for being odd.
class CommandSplitter {
 public:
  explicit CommandSplitter(std::string_view text) : text_(text) {}

  std::vector<Words> split() {
    commands_until('\0', 0);
    return std::move(commands_);
  }

 private:
  struct Command {
    Words words;
    std::string word;
    bool in_word = false;
    bool drop_next_word = false;  // the next word is a redirection's target

    void end_word() {
      if (!in_word) return;
      if (!drop_next_word) words.push_back(std::move(word));
      drop_next_word = false;
      word.clear();
      in_word = false;
    }
  };

  bool at(std::size_t offset, char c) const {
    return pos_ + offset < text_.size() && text_[pos_ + offset] == c;
  }

  void end_command(Command& command) {
    command.end_word();
    command.drop_next_word = false;
    if (!command.words.empty()) commands_.push_back(std::exchange(command.words, {}));
  }

  // A "$(...)" or `...` substitution, from just after its opening to just after its close.
  void substitution(char close, int depth) {
    if (depth < kMaxNesting) {
      commands_until(close, depth + 1);
    }
  }

  void commands_until(char close, int depth) {
    Command command;
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (close != '\0' && c == close) {
        ++pos_;
        break;
      }
      if (c == '\\') {
        // A backslash keeps the next character as it is; before a new line it joins the lines.
        if (pos_ + 1 < text_.size() && text_[pos_ + 1] != '\n') {
          command.word += text_[pos_ + 1];
          command.in_word = true;
        }
        pos_ += 2;
      } else if (c == '\'') {
        command.in_word = true;
        const std::size_t end = text_.find('\'', pos_ + 1);
        const std::size_t stop = end == std::string_view::npos ? text_.size() : end;
        command.word.append(text_.substr(pos_ + 1, stop - pos_ - 1));
        pos_ = stop + 1;
      } else if (c == '"') {
        command.in_word = true;
        ++pos_;
        double_quoted(command.word, depth);
      } else if (c == '`') {
        command.in_word = true;
        ++pos_;
        substitution('`', depth);
      } else if (c == '$' && at(1, '(')) {
        command.in_word = true;
        pos_ += 2;
        substitution(')', depth);
      } else if (c == ' ' || c == '\t') {
        command.end_word();
        ++pos_;
      } else if (c == ';' || c == '&' || c == '|' || c == '\n' || c == '(' || c == ')') {
        end_command(command);
        ++pos_;
      } else if (c == '<' || c == '>') {
        // "2>": the digits before the operator name a descriptor, not a word of the command.
        const bool io_number = command.in_word && !command.word.empty() &&
                               std::ranges::all_of(command.word, [](char d) {
                                 return d >= '0' && d <= '9';
                               });
        if (io_number) {
          command.word.clear();
          command.in_word = false;
        } else {
          command.end_word();
        }
        while (pos_ < text_.size() && std::string_view("<>&|-").contains(text_[pos_])) ++pos_;
        command.drop_next_word = true;
      } else if (c == '#' && !command.in_word) {
        const std::size_t end = text_.find('\n', pos_);
        pos_ = end == std::string_view::npos ? text_.size() : end;
      } else {
        command.word += c;
        command.in_word = true;
        ++pos_;
      }
    }
    end_command(command);
  }

  // Inside double quotes a backslash escapes only "$", "`", '"', "\" and a new line, and
  // substitutions still run.
  void double_quoted(std::string& word, int depth) {
    while (pos_ < text_.size() && text_[pos_] != '"') {
      const char c = text_[pos_];
      if (c == '\\' && pos_ + 1 < text_.size() &&
          std::string_view("$`\"\\\n").contains(text_[pos_ + 1])) {
        if (text_[pos_ + 1] != '\n') word += text_[pos_ + 1];
        pos_ += 2;
      } else if (c == '`') {
        ++pos_;
        substitution('`', depth);
      } else if (c == '$' && at(1, '(')) {
        pos_ += 2;
        substitution(')', depth);
      } else {
        word += c;
        ++pos_;
      }
    }
    if (pos_ < text_.size()) ++pos_;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  std::vector<Words> commands_;
};

// Words that open or join a command without being its program.
bool is_reserved_word(std::string_view word) {
  static constexpr std::array<std::string_view, 13> kReserved = {
      "!", "{", "}", "if", "then", "else", "elif", "fi", "do", "done", "while", "until", ""};
  return std::ranges::find(kReserved, word) != kReserved.end();
}

// NAME=value before the program sets a variable for it.
bool is_assignment(std::string_view word) {
  const std::size_t equals = word.find('=');
  if (equals == 0 || equals == std::string_view::npos) return false;
  const std::string_view name = word.substr(0, equals);
  if (name.front() >= '0' && name.front() <= '9') return false;
  return std::ranges::all_of(name, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
  });
}

// rm's recursive and force options, however they are spelled ("-r -f", "-fr", "--recursive
// --force"), become the one spelling "-rf" the rule looks for; the operands stay as they are.
Words with_rm_options_joined(Words arguments) {
  bool recursive = false;
  bool force = false;
  Words operands;
  bool options_end = false;
  for (std::string& word : arguments) {
    if (options_end || word.size() < 2 || word.front() != '-') {
      operands.push_back(std::move(word));
    } else if (word == "--") {
      options_end = true;
    } else if (word.starts_with("--")) {
      recursive = recursive || word == "--recursive";
      force = force || word == "--force";
    } else {
      recursive = recursive || word.contains('r');
      force = force || word.contains('f');
    }
  }
  if (!(recursive && force)) return arguments;
  operands.insert(operands.begin(), "-rf");
  return operands;
}

// git's own options before its sub-command ("git -C . push") are left out, so the sub-command
// follows "git" as the rule expects.
Words without_git_options(const Words& arguments) {
  // The text is already lowered, so "-c" stands for both "-c" and "-C"; each takes a value.
  static constexpr std::array<std::string_view, 6> kTakesValue = {
      "-c", "--git-dir", "--work-tree", "--namespace", "--config-env", "--super-prefix"};
  std::size_t k = 0;
  while (k < arguments.size() && arguments[k].starts_with('-') && arguments[k] != "--") {
    const bool value_follows = std::ranges::find(kTakesValue, arguments[k]) != kTakesValue.end();
    k += value_follows ? 2 : 1;
  }
  if (k < arguments.size() && arguments[k] == "--") ++k;
  return Words(arguments.begin() + static_cast<std::ptrdiff_t>(std::min(k, arguments.size())),
               arguments.end());
}

// The last segment of a program's path.
std::string_view program_name(std::string_view word) {
  const std::size_t slash = word.find_last_of('/');
  return slash != std::string_view::npos && slash + 1 < word.size() ? word.substr(slash + 1) : word;
}

// Programs that run the command that follows their own options, and those options that take a
// value of their own. A wrapper is looked through, so "env sudo id" is judged as "sudo id".
// Wrappers are looked through only as far as this table and env_options read them: the policy is
// advice that spares the user a mistake, and the write sandbox the command runs in is what holds.
struct Wrapper {
  std::string_view name;
  std::array<std::string_view, 12> options_with_value;
  bool first_operand_is_not_the_command;  // timeout's duration
};
constexpr std::array<Wrapper, 13> kWrappers = {{
    {"env", {}, false},  // its options are read by env_options
    {"exec", {"-a"}, false},
    {"command", {}, false},
    {"builtin", {}, false},
    {"nice", {"-n", "--adjustment"}, false},
    {"nohup", {}, false},
    {"time", {"-f", "--format", "-o", "--output"}, false},
    {"timeout", {"-s", "--signal", "-k", "--kill-after"}, true},
    {"stdbuf", {"-i", "-o", "-e"}, false},
    {"setsid", {}, false},
    {"ionice", {"-c", "-n", "-p", "-g", "-u"}, false},
    {"xargs", {"-a", "-d", "-e", "-i", "-l", "-n", "-p", "-s", "-I", "-L", "-P", "-E"}, false},
    {"eval", {}, false},
}};

// env's options, from `k` (just past "env"): where its command begins, and, when -S or
// --split-string gave one, the words env itself makes of that string. env puts those words in the
// option's place and reads on, so they may hold more options and the program too ("env -S'sudo
// id'", "env -iS sudo id", "env --split-string='-i sudo' id"). The text is lowered already, so
// "-c" is -C and "-s" is -S.
struct EnvOptions {
  std::size_t end = 0;
  std::optional<std::string> split_string{};
  std::size_t after_split = 0;  // the first word after the split string's own
};

EnvOptions env_options(const Words& words, std::size_t k) {
  // getopt_long takes any unambiguous start of a long option's name.
  const auto long_option = [](std::string_view given, std::string_view name, std::size_t shortest) {
    return given.size() >= shortest && name.starts_with(given);
  };
  while (k < words.size()) {
    const std::string_view word = words[k];
    if (word == "--" || word == "-") return {k + 1};
    if (word.size() < 2 || word.front() != '-') return {k};
    if (word.starts_with("--")) {
      const std::size_t equals = word.find('=');
      const std::string_view name = word.substr(2, equals == std::string_view::npos ? word.npos
                                                                                    : equals - 2);
      const bool attached = equals != std::string_view::npos;
      const bool takes_value = long_option(name, "unset", 1) || long_option(name, "chdir", 1);
      if (long_option(name, "split-string", 1)) {
        if (attached) return {k, std::string(word.substr(equals + 1)), k + 1};
        if (k + 1 < words.size()) return {k, words[k + 1], k + 2};
        return {k + 1};
      }
      k += takes_value && !attached ? 2 : 1;
      continue;
    }
    // A cluster of short options ("-iv"): one that takes a value takes the rest of the word, or
    // the next word when nothing is left.
    std::size_t next = k + 1;
    for (std::size_t i = 1; i < word.size(); ++i) {
      const char option = word[i];
      if (option != 'u' && option != 'c' && option != 's') continue;
      const bool rest = i + 1 < word.size();
      std::string value = rest ? std::string(word.substr(i + 1))
                               : (k + 1 < words.size() ? words[k + 1] : std::string());
      next = rest ? k + 1 : k + 2;
      if (option == 's') return {k, std::move(value), std::min(next, words.size())};
      break;
    }
    k = next;
  }
  return {k};
}

// Where the command to judge begins, past assignments, reserved words and any wrappers around
// it; or, when an env on the way split a string into words, the command env runs (its own words
// from "env" on, the split string's words in place of the option).
struct CommandStart {
  std::size_t index = 0;
  std::optional<Words> env_runs{};
  std::optional<std::string> split_string{};
};

CommandStart command_start(const Words& words) {
  std::size_t k = 0;
  while (k < words.size()) {
    if (is_reserved_word(words[k]) || is_assignment(words[k])) {
      ++k;
      continue;
    }
    const std::string_view name = program_name(words[k]);
    const auto wrapper = std::ranges::find(kWrappers, name, &Wrapper::name);
    if (wrapper == kWrappers.end()) break;
    ++k;
    if (name == "env") {
      EnvOptions env = env_options(words, k);
      if (env.split_string) {
        Words runs{"env"};
        for (Words& piece : CommandSplitter(*env.split_string).split()) {
          runs.insert(runs.end(), std::make_move_iterator(piece.begin()),
                      std::make_move_iterator(piece.end()));
        }
        runs.insert(runs.end(), words.begin() + static_cast<std::ptrdiff_t>(env.after_split),
                    words.end());
        return {k, std::move(runs), std::move(env.split_string)};
      }
      k = env.end;
      continue;
    }
    while (k < words.size() && words[k].starts_with('-') && words[k] != "-" && words[k] != "--") {
      const bool takes_value = std::ranges::find(wrapper->options_with_value,
                                                 std::string_view(words[k])) !=
                               wrapper->options_with_value.end();
      k += takes_value ? 2 : 1;
    }
    if (k < words.size() && words[k] == "--") ++k;
    if (wrapper->first_operand_is_not_the_command && k < words.size()) ++k;
  }
  return {k};
}

// The text the rules judge for one simple command: the program by the last segment of its path,
// then its arguments, joined by single spaces.
std::string command_text(const Words& words, std::size_t k) {
  if (k >= words.size()) return {};
  std::string program(program_name(words[k]));
  Words arguments(words.begin() + static_cast<std::ptrdiff_t>(k + 1), words.end());
  if (program == "rm") arguments = with_rm_options_joined(std::move(arguments));
  if (program == "git") arguments = without_git_options(arguments);
  std::string joined = program;
  for (const std::string& argument : arguments) {
    joined += ' ';
    joined += argument;
  }
  return joined;
}

// The commands find runs for each file it finds: the words after -exec, -execdir, -ok or -okdir
// up to the ";" or "+" that ends them (or the end of the command).
std::vector<Words> find_actions(const Words& words, std::size_t k) {
  std::vector<Words> actions;
  for (std::size_t i = k + 1; i < words.size(); ++i) {
    const std::string& word = words[i];
    if (word != "-exec" && word != "-execdir" && word != "-ok" && word != "-okdir") continue;
    Words action;
    for (++i; i < words.size() && words[i] != ";" && words[i] != "+"; ++i) {
      action.push_back(words[i]);
    }
    if (!action.empty()) actions.push_back(std::move(action));
  }
  return actions;
}

// A string env splits, or a command find runs, is judged like a line of its own, up to this many
// levels deep; deeper ones are judged only as the words of the level that holds them.
constexpr int kMaxCommandDepth = 8;

std::optional<std::string_view> judge_line(std::string_view text, int depth);

std::optional<std::string_view> judge_command(const Words& words, int depth) {
  const CommandStart start = command_start(words);
  if (start.env_runs && depth < kMaxCommandDepth) {
    if (const auto message = judge_line(*start.split_string, depth + 1)) return message;
    return judge_command(*start.env_runs, depth + 1);
  }
  if (const auto message = first_rule_matching(command_text(words, start.index))) return message;
  if (start.index < words.size() && program_name(words[start.index]) == "find" &&
      depth < kMaxCommandDepth) {
    for (const Words& action : find_actions(words, start.index)) {
      if (const auto message = judge_command(action, depth + 1)) return message;
    }
  }
  return std::nullopt;
}

// The line as a whole, then each simple command the shell may run in it (after ";", in a
// substitution, quoted, or by its full path).
std::optional<std::string_view> judge_line(std::string_view text, int depth) {
  if (const auto message = first_rule_matching(text)) return message;
  for (const Words& command : CommandSplitter(text).split()) {
    if (const auto message = judge_command(command, depth)) return message;
  }
  return std::nullopt;
}

}  // namespace

std::expected<void, std::string_view> check_command(std::string_view command_line) {
  const std::string text = text::ascii_lower(text::trim(command_line));
  if (const auto message = judge_line(text, 0)) return std::unexpected(*message);
  return {};
}

}  // namespace tovisk::runner::engine
