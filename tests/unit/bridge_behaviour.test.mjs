// The desktop bridge in a JavaScript engine: what it invokes, and where it falls back to when the
// invocation is refused or missing. Run: node --test bridge_behaviour.test.mjs <bridge_dump>
import { test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";

const dump = process.env.TOVISK_BRIDGE_DUMP;
const script = execFileSync(dump, { encoding: "utf8" });

// A window with an optional framework object that records invocations, and a location that
// records navigations.
function makeWindow({ ipc = "resolve" } = {}) {
  const calls = [];
  const navigations = [];
  const events = [];
  const win = {
    location: { assign: (u) => navigations.push(String(u)) },
    dispatchEvent: (e) => { events.push(e.type); return true; },
  };
  if (ipc !== "absent") {
    win.__TOVISK_IPC__ = {
      invoke(cmd, args) {
        calls.push([cmd, args]);
        return ipc === "resolve" ? Promise.resolve(cmd === "computer_name" ? "desk" : null)
                                 : Promise.reject("not allowed on this page");
      },
    };
  }
  const run = new Function("window", "Event", "URL", script);
  run(win, class { constructor(type) { this.type = type; } }, URL);
  return { win, bridge: win.__TOVISK_DESKTOP__, calls, navigations, events };
}

const settle = () => new Promise((r) => setTimeout(r, 0));

test("fresh bridge: idle update, web origin from the init script, members in order", () => {
  const { bridge } = makeWindow();
  assert.deepEqual(bridge.update, { status: "idle" });
  assert.equal(bridge.webOrigin, "https://app.example");
  assert.deepEqual(Object.keys(bridge), ["update", "webOrigin", "relaunchToUpdate",
    "notifyReplyReady", "notifyOs", "startupReady", "openAppMenu", "setTrayApps", "enrollRunner",
    "computerName", "stopBuild", "pickBuildFolder"]);
});

test("a second run of the script keeps the first bridge", () => {
  const { win, bridge } = makeWindow();
  new Function("window", "Event", "URL", script)(win, class {}, URL);
  assert.equal(win.__TOVISK_DESKTOP__, bridge);
});

test("notifyOs builds its argument object exactly", async () => {
  const { bridge, calls } = makeWindow();
  await bridge.notifyOs("", "", "", "", "yes");
  await bridge.notifyOs(0, 42, "oauth", "/chat/a", true);
  await bridge.notifyReplyReady("T", "B", "/jobs");
  assert.deepEqual(calls, [
    ["notify_os", { title: "Tovisk", body: "", kind: null, path: null, force: false }],
    ["notify_os", { title: "Tovisk", body: "42", kind: "oauth", path: "/chat/a", force: true }],
    ["notify_os", { title: "T", body: "B", kind: "reply", path: "/jobs", force: false }],
  ]);
});

test("refused or missing invocations fall back to shell addresses", async () => {
  for (const ipc of ["reject", "absent"]) {
    const { bridge, navigations, events } = makeWindow({ ipc });
    await bridge.startupReady();
    await bridge.relaunchToUpdate();
    await bridge.openAppMenu();
    await bridge.notifyOs("Hi & bye", "a b", "reply", "/chat/x", true);
    await bridge.notifyOs("", "", null, null, false);
    await bridge.setTrayApps(null);
    await bridge.enrollRunner(null);
    await bridge.stopBuild();
    await settle();
    assert.deepEqual(navigations, [
      "tovisk://splash/ready",
      "tovisk://update/relaunch",
      "tovisk://menu",
      "tovisk://notify?title=Hi+%26+bye&body=a+b&kind=reply&path=%2Fchat%2Fx&force=1",
      "tovisk://notify?title=Tovisk&body=",
    ], ipc);
    assert.deepEqual(events, ["tovisk:close-command-palette"], ipc);
    await assert.rejects(bridge.computerName());
    await assert.rejects(bridge.pickBuildFolder());
  }
});

test("setTrayApps and enrollRunner send their defaults", async () => {
  const { bridge, calls } = makeWindow();
  await bridge.setTrayApps(undefined);
  await bridge.enrollRunner(12345);
  await bridge.enrollRunner("");
  assert.equal(await bridge.computerName(), "desk");
  assert.deepEqual(calls, [
    ["set_tray_apps", { apps: [] }],
    ["runner_enroll", { token: "12345" }],
    ["runner_enroll", { token: "" }],
    ["computer_name", {}],
  ]);
});
