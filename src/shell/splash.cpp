/*
 * Runs the start-up splash and the offline page from the main thread: timers and probe threads
 * only post their results back through the desktop. The splash is revealed by page_ready after the
 * minimum display time or by the 14 s fail-safe, whichever comes first. Probe results swap the app
 * view and the offline page; the page's retry link starts one extra probe.
 */
#include "shell/splash.h"

#include <thread>
#include <utility>

#include "util/config.h"
#include "net/http_client.h"
#include "net/url.h"
#include "shell/scheme.h"

namespace tovisk::shell {

bool probe_reachable(const std::string& url) {
  const auto parsed = net::parse_url(url);
  if (!parsed || (parsed->scheme != "http" && parsed->scheme != "https")) {
    return false;
  }
  net::HttpRequest request;
  request.url = url;
  request.limits.connect = kProbeConnectLimit;
  request.limits.read = kProbeReadLimit;
  bool answered = false;
  net::HttpHandlers handlers;
  // Any answer at all means reachable: stop as soon as the head is in.
  handlers.on_head = [&answered](const net::HttpResponseHead&) {
    answered = true;
    return false;
  };
  (void)net::http_stream(request, handlers);
  // The stream's own result is ignored: a failed connection leaves answered false, and an answer
  // stopped right after its head still counts.
  return answered;
}

void spawn_detached(std::function<void()> task) { std::thread(std::move(task)).detach(); }

void SplashController::start_splash_timer() {
  TOVISK_CHECK_ON_THREAD(thread_);
  start_ = d_.clock.now();
  // reveal is posted to the main thread rather than called here; once revealed, this late call
  // returns at once.
  d_.clock.run_after(kSplashFailSafe, [this] { d_.desktop.post_to_main([this] { reveal(); }); });
}

void SplashController::start_watcher(std::string api_base) {
  TOVISK_CHECK_ON_THREAD(thread_);
  d_.spawn([this, api_base = std::move(api_base)] {
    // api_base is copied once, unlike the single and retry probes; probes come at about 2 s, then
    // every 6 s plus each probe's own time.
    std::this_thread::sleep_for(kWatcherFirstDelay);
    for (;;) {
      const bool reachable = d_.probe(api_base);
      d_.desktop.post_to_main([this, reachable] { on_probe_result(reachable); });
      std::this_thread::sleep_for(kWatcherInterval);
    }
  });
}

void SplashController::page_ready() {
  TOVISK_CHECK_ON_THREAD(thread_);
  page_ready_ = true;
  Clock::duration elapsed{};
  if (start_) {
    elapsed = d_.clock.now() - *start_;
  }
  // Example: ready 40 ms after the start waits 110 ms more; ready at 200 ms reveals at once.
  // Without start_splash_timer elapsed stays zero, so the full 150 ms applies.
  if (elapsed < kMinimumSplash) {
    d_.clock.run_after(kMinimumSplash - elapsed,
                       [this] { d_.desktop.post_to_main([this] { reveal(); }); });
  } else {
    reveal();
  }
}

void SplashController::reveal() {
  TOVISK_CHECK_ON_THREAD(thread_);
  if (std::exchange(revealed_, true)) {
    return;
  }
  auto& desktop = d_.desktop;
  desktop.show_webview(config::kAppView);
  // Without a splash view nothing fades; otherwise the splash fades for 120 ms before it closes
  // and the app takes focus.
  if (desktop.has_webview(config::kSplashView)) {
    desktop.eval(config::kSplashView, kSplashFadeScript);
    d_.clock.run_after(kSplashFade, [&desktop] {
      desktop.post_to_main([&desktop] {
        desktop.close_webview(config::kSplashView);
        desktop.focus_webview(config::kAppView);
      });
    });
  }
}

void SplashController::on_probe_result(bool reachable) {
  TOVISK_CHECK_ON_THREAD(thread_);
  if (reachable) {
    leave_offline();
  } else {
    enter_offline();
  }
}

void SplashController::on_retry_result(bool reachable) {
  TOVISK_CHECK_ON_THREAD(thread_);
  if (reachable) {
    leave_offline();
  } else {
    // A failed retry stays offline and only marks the offline page as failed.
    d_.desktop.eval(config::kOfflineView, kOfflineFailScript);
  }
}

void SplashController::start_single_probe() {
  TOVISK_CHECK_ON_THREAD(thread_);
  d_.spawn([this] {
    const bool reachable = d_.probe(d_.api_base());
    d_.desktop.post_to_main([this, reachable] { on_probe_result(reachable); });
  });
}

void SplashController::start_retry_probe() {
  TOVISK_CHECK_ON_THREAD(thread_);
  d_.spawn([this] {
    const bool reachable = d_.probe(d_.api_base());
    d_.desktop.post_to_main([this, reachable] { on_retry_result(reachable); });
  });
}

void SplashController::enter_offline() {
  TOVISK_CHECK_ON_THREAD(thread_);
  auto& desktop = d_.desktop;
  if (desktop.has_webview(config::kSplashView)) {
    return;  // the splash still covers the window; offline waits until it is gone
  }
  if (std::exchange(offline_, true)) {
    return;
  }
  desktop.hide_webview(config::kAppView);
  // The offline view is made on the first entry and only hidden by leave_offline, so later entries
  // reuse it.
  if (!desktop.has_webview(config::kOfflineView)) {
    platform::WebviewSpec spec;
    spec.label = config::kOfflineView;
    spec.url = "offline.html";
    spec.embedded = true;
    spec.on_navigate = [this](const std::string& url) { return on_offline_navigate(url); };
    if (!desktop.add_webview(spec)) {
      // Without the offline page, hiding the app would leave an empty window: stay online.
      offline_ = false;
      desktop.show_webview(config::kAppView);
      return;
    }
  }
  desktop.show_webview(config::kOfflineView);
  desktop.focus_webview(config::kOfflineView);
}

void SplashController::leave_offline() {
  TOVISK_CHECK_ON_THREAD(thread_);
  if (!std::exchange(offline_, false)) {
    return;
  }
  auto& desktop = d_.desktop;
  desktop.hide_webview(config::kOfflineView);
  desktop.show_webview(config::kAppView);
  desktop.focus_webview(config::kAppView);
}

bool SplashController::on_offline_navigate(const std::string& url) {
  TOVISK_CHECK_ON_THREAD(thread_);
  // A tovisk address with host offline and path /retry (any case) starts a retry and answers
  // false; every other address answers true.
  if (matches_shell_address(url, "offline", "/retry")) {
    start_retry_probe();
    return false;
  }
  return true;
}

}  // namespace tovisk::shell
