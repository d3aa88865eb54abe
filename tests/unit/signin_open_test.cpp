// The one way the shell opens a sign-in in the browser: a navigation of the app view, a new window
// the page asks for and the context menu's "Open Link in Browser" (which the platform hands to the
// same new-window handler) all give the address a fresh `state`, and the callback that brings it
// back is claimed without a question.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "app/links.h"
#include "app/shell_state.h"
#include "auth/signin_gate.h"
#include "shell/main_window.h"
#include "support/fake_desktop.h"

namespace {

using tovisk::auth::SigninGate;
using tovisk::testing::FakeDesktop;

class FakeApplication final : public tovisk::platform::Application {
 public:
  tovisk::platform::Desktop& desktop() override { return desktop_; }
  std::unique_ptr<tovisk::platform::AppMenu> create_app_menu(
      const std::vector<tovisk::platform::MenuEntry>&, tovisk::platform::MenuItemHandler) override {
    return nullptr;
  }
  std::expected<std::unique_ptr<tovisk::platform::SnapOverlay>, std::string> install_snap_overlay(
      tovisk::platform::SnapOverlayHooks) override {
    return std::unexpected("none");
  }
  int run(int, char**, tovisk::platform::LaunchHandlers) override { return 0; }
  std::string replace_process(const std::filesystem::path&, const std::vector<std::string>&) override {
    return "none";
  }
  FakeDesktop desktop_;
};

constexpr const char* kBase = "http://127.0.0.1:4000";
constexpr const char* kToken = "0123456789abcdef0123456789abcdef";

struct Fixture {
  Fixture() {
    shell.base_address = kBase;
    shell.web_url = "https://tovisk.app";
    shell.claimer = std::make_unique<tovisk::auth::Claimer>(shell.desktop, nullptr);
  }
  FakeDesktop& desktop() { return application.desktop_; }
  // The state of the one address opened in the browser so far, checked to be 128 bits in hex.
  std::string opened_state(const std::string& address) {
    EXPECT_EQ(desktop().opened.size(), 1u);
    if (desktop().opened.size() != 1) return {};
    const std::string& opened = desktop().opened[0];
    EXPECT_TRUE(opened.starts_with(address + (address.find('?') == std::string::npos ? "?" : "&") +
                                   "state="))
        << opened;
    const auto state = tovisk::auth::state_of(opened);
    EXPECT_TRUE(state && state->size() == 32) << opened;
    return state.value_or("");
  }
  // Whether the token was claimed (the claim brings the window forward and loads the claim
  // address in the app view, without the local origin).
  bool claimed() {
    desktop().drain();
    for (const auto& call : desktop().calls) {
      if (call.find(std::string("token=") + kToken) != std::string::npos) return true;
    }
    return false;
  }

  FakeApplication application;
  tovisk::app::Shell shell{application};
};

TEST(SigninOpen, ANavigationToASignInAddressOpensItWithAFreshState) {
  Fixture f;
  const std::string address = "https://tovisk.app/auth/desktop-google?port=5";
  EXPECT_FALSE(tovisk::app::navigate_app(f.shell, address));
  const std::string state = f.opened_state(address);
  EXPECT_EQ(f.shell.signin_gate.judge(state, false), SigninGate::Verdict::Claim);
}

TEST(SigninOpen, AnAddressOtherThanASignInGoesToTheBrowserAsItIs) {
  Fixture f;
  EXPECT_FALSE(tovisk::app::navigate_app(f.shell, "https://example.com/docs?state=1"));
  EXPECT_EQ(f.desktop().opened, std::vector<std::string>{"https://example.com/docs?state=1"});
  EXPECT_EQ(f.shell.signin_gate.judge(std::nullopt, false), SigninGate::Verdict::Ask);
}

// A new window (window.open, a link with target=_blank) and the context menu's "Open Link in
// Browser" both reach the app view's new-window handler.
TEST(SigninOpen, ANewWindowOrTheContextMenuStartsTheSignInAsANavigationDoes) {
  for (const std::string& address :
       {std::string("https://tovisk.app/auth/desktop-oauth?port=5"),
        // On the base address's own origin too: a sign-in never opens in the app.
        std::string(kBase) + "/auth/desktop-google"}) {
    SCOPED_TRACE(address);
    Fixture f;
    tovisk::shell::MainWindowParams params;
    params.first_page = std::string(kBase) + "/dashboard";
    params.base_address = kBase;
    params.web_url = "https://tovisk.app";
    params.open_in_browser = [&f](const std::string& url) {
      tovisk::app::open_in_browser(f.shell, url);
    };
    ASSERT_TRUE(tovisk::shell::create_main_window(f.desktop(), params));
    const auto& spec = f.desktop().views.at("app").spec;
    ASSERT_TRUE(spec.opens_in_browser && spec.on_new_window);
    EXPECT_TRUE(spec.opens_in_browser(address));  // the context menu offers it
    spec.on_new_window(address);
    const std::string state = f.opened_state(address);
    // The browser's callback with that state is claimed without a question.
    const auto verdict = f.shell.signin_gate.judge(state, false);
    EXPECT_EQ(verdict, SigninGate::Verdict::Claim);
    tovisk::app::deliver_token(f.shell, f.shell.web_url, kToken, verdict);
    EXPECT_TRUE(f.claimed());
    EXPECT_TRUE(f.desktop().questions.empty());
  }
}

TEST(SigninOpen, TokensTheGateDidNotClearAreAskedAboutOrDropped) {
  {
    Fixture f;
    tovisk::app::deliver_token(f.shell, f.shell.web_url, kToken, SigninGate::Verdict::Refuse);
    EXPECT_FALSE(f.claimed());
    EXPECT_TRUE(f.desktop().questions.empty());
  }
  {
    Fixture f;
    f.desktop().answer = false;
    tovisk::app::deliver_token(f.shell, f.shell.web_url, kToken, SigninGate::Verdict::Ask);
    EXPECT_FALSE(f.claimed());
    ASSERT_EQ(f.desktop().questions.size(), 1u);
    EXPECT_EQ(f.desktop().questions[0].title, "Tovisk sign-in");
  }
}

// A `tovisk:` link with a token follows the same rules, with the link's own state.
TEST(SigninOpen, LinksAreJudgedByTheSameRules) {
  const std::string link = std::string("tovisk://auth/done?token=") + kToken;
  {
    Fixture f;  // no sign-in started: asked, and claimed once the user says yes
    f.desktop().answer = true;
    tovisk::app::handle_second_instance(f.shell, {"tovisk", link});
    EXPECT_EQ(f.desktop().questions.size(), 1u);
    EXPECT_TRUE(f.claimed());
  }
  {
    Fixture f;  // started, no state: the first answer is claimed
    tovisk::app::open_in_browser(f.shell, "https://tovisk.app/auth/desktop-google");
    tovisk::app::handle_second_instance(f.shell, {"tovisk", link});
    EXPECT_TRUE(f.desktop().questions.empty());
    EXPECT_TRUE(f.claimed());
  }
  {
    Fixture f;  // started, a wrong state: dropped
    tovisk::app::open_in_browser(f.shell, "https://tovisk.app/auth/desktop-google");
    tovisk::app::handle_second_instance(
        f.shell, {"tovisk", link + "&state=00000000000000000000000000000000"});
    EXPECT_TRUE(f.desktop().questions.empty());
    EXPECT_FALSE(f.claimed());
  }
}

}  // namespace
