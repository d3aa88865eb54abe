/*
 * Tests computer_name, which picks a display name from COMPUTERNAME, then HOSTNAME, then a system
 * host name, and falls back to "Desktop". The sources are injected as two callbacks, so each case
 * describes a machine as an environment map plus an optional host value. Cases cover the order of
 * the sources, values that are not UTF-8 being skipped, trimming of Unicode white space, a blank
 * chosen value giving the fallback, and a cap of eighty characters. One test calls the overload
 * that takes no arguments and reads the real machine.
 */
#include "app/computer_name.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

using tovisk::app::computer_name;

namespace {

struct Machine {
  std::map<std::string, std::string> env;
  std::optional<std::string> host;
};

// The first callback answers environment lookups from the map, giving nullopt for a name that is
// absent; the second hands back the host value as stored.
std::string name_of(const Machine& m) {
  return computer_name(
      [&](const char* name) -> std::optional<std::string> {
        const auto it = m.env.find(name);
        if (it == m.env.end()) return std::nullopt;
        return it->second;
      },
      [&] { return m.host; });
}

// Builds long inputs; with a negative or zero count the result is empty.
std::string repeat(std::string_view piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

}  // namespace

TEST(ComputerName, TakesTheFirstSourceThatGivesAValue) {
  const struct {
    Machine machine;
    std::string name;
  } cases[] = {
      {{{{"COMPUTERNAME", "WORKSTATION"}, {"HOSTNAME", "host"}}, "system"}, "WORKSTATION"},
      {{{{"HOSTNAME", "host"}}, "system"}, "host"},
      {{{}, "system"}, "system"},
      {{{}, std::nullopt}, "Desktop"},
      // Values that are not UTF-8 count as unset and the next source is asked.
      {{{{"COMPUTERNAME", "bad\xff"}, {"HOSTNAME", "host"}}, "system"}, "host"},
      {{{{"COMPUTERNAME", "bad\xff"}, {"HOSTNAME", "\xc3"}}, "system"}, "system"},
      {{{{"COMPUTERNAME", "bad\xff"}}, "\xff"}, "Desktop"},
  };
  // A source whose value is not valid UTF-8 is passed over; when every source is invalid or absent
  // the fallback is used.
  for (const auto& c : cases) EXPECT_EQ(name_of(c.machine), c.name) << c.name;
}

TEST(ComputerName, TrimsAndFallsBackWhenTheChosenValueIsBlank) {
  const struct {
    Machine machine;
    std::string name;
  } cases[] = {
      {{{{"COMPUTERNAME", "  Ada's laptop \n"}}, "system"}, "Ada's laptop"},
      {{{{"HOSTNAME", "\u3000studio\u00a0"}}, "system"}, "studio"},
      {{{}, " system \n"}, "system"},
      // A blank value is chosen and gives "Desktop"; it does not fall through to the next source.
      {{{{"COMPUTERNAME", "   "}, {"HOSTNAME", "host"}}, "system"}, "Desktop"},
      {{{{"COMPUTERNAME", ""}}, "system"}, "Desktop"},
      {{{{"HOSTNAME", "\t"}}, "system"}, "Desktop"},
      {{{}, "  "}, "Desktop"},
      {{{}, ""}, "Desktop"},
  };
  for (const auto& c : cases) EXPECT_EQ(name_of(c.machine), c.name) << c.name;
}

TEST(ComputerName, KeepsTheFirstEightyCharactersNotBytes) {
  // The cut applies to longer values only: 100 characters give 80, and exactly 80 is left as is.
  EXPECT_EQ(name_of({{{"COMPUTERNAME", repeat("n", 100)}}, {}}), repeat("n", 80));
  EXPECT_EQ(name_of({{{"COMPUTERNAME", repeat("n", 80)}}, {}}), repeat("n", 80));
  // Each piece is a two-byte UTF-8 sequence, so 90 pieces are 180 bytes and the expected 80
  // characters are 160 bytes; cutting at 80 bytes would have kept only 40 characters.
  EXPECT_EQ(name_of({{{"HOSTNAME", repeat("\xc3\xa9", 90)}}, {}}), repeat("\xc3\xa9", 80));
  // With a four-byte sequence, 81 characters are 324 bytes and the expected result is 320 bytes,
  // so no sequence is split.
  EXPECT_EQ(name_of({{{"HOSTNAME", repeat("\xf0\x9f\x92\xbb", 81)}}, {}}),
            repeat("\xf0\x9f\x92\xbb", 80));
  // Trimming comes first, so surrounding spaces do not use up characters.
  EXPECT_EQ(name_of({{{"COMPUTERNAME", "   " + repeat("n", 85)}}, {}}), repeat("n", 80));
}

TEST(ComputerName, TheRealMachineAlwaysHasAName) {
  // Uses the real environment and host name, so the only checks possible are that the result is
  // non-empty and NUL-free.
  const std::string name = computer_name();
  EXPECT_FALSE(name.empty());
  EXPECT_EQ(name, std::string(name.data()));  // no embedded NUL from the host name buffer
}
