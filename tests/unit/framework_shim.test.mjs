// The page-side framework (window.__TOVISK_IPC__) in a JavaScript engine, with a stand-in for the
// isolated-world relay, and the shell's event dispatch script evaluated against it as the shell
// would. Run: TOVISK_SHIM_DUMP=<framework_shim_dump> node --test framework_shim.test.mjs
import { test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";

const dump = process.env.TOVISK_SHIM_DUMP;
const shim = execFileSync(dump, { encoding: "utf8" });
const dispatchScript = (event, payload, source) =>
  execFileSync(dump, [event, JSON.stringify(payload), source], { encoding: "utf8" });

// A top window whose postMessage reaches its own listeners, and a relay that answers each call
// with `answer(cmd, args)` (a value, or a thrown text for a rejection), recording what it got.
function makePage(answer = () => null) {
  const listeners = [];
  const calls = [];
  const win = {
    addEventListener: (type, fn) => { if (type === "message") listeners.push(fn); },
    postMessage(data) {
      setTimeout(() => listeners.forEach((fn) => fn({ source: win, data })), 0);
    },
  };
  // The relay, as the isolated world runs it.
  win.addEventListener("message", (e) => {
    const d = e.data;
    if (!d || d.__toviskIpc !== "call") return;
    const args = JSON.parse(d.args);
    calls.push([d.cmd, args]);
    let reply;
    try { reply = { ok: true, value: answer(d.cmd, args) }; } catch (err) { reply = { ok: false, error: String(err) }; }
    win.postMessage({ __toviskIpc: "reply", id: d.id, ...reply });
  });
  // Errors the shim rethrows from a timer, as a browser would report them, are kept here.
  const timerErrors = [];
  const timers = (fn) => setTimeout(() => { try { fn(); } catch (err) { timerErrors.push(err.message); } }, 0);
  new Function("window", "document", "setTimeout", shim)(win, { addEventListener() {} }, timers);
  const evaluate = (script) => new Function("window", script)(win);
  return { win, ipc: win.__TOVISK_IPC__, calls, evaluate, timerErrors };
}

const settle = () => new Promise((r) => setTimeout(r, 5));

test("the framework object: its groups and functions, frozen, delivery hidden", () => {
  const { ipc } = makePage();
  assert.deepEqual(Object.keys(ipc), ["invoke", "window", "webview", "app", "autostart", "notification",
    "path", "image", "resources", "menu", "tray", "event"]);
  assert.deepEqual(Object.keys(ipc.autostart), ["enable", "disable", "isEnabled"]);
  assert.deepEqual(Object.keys(ipc.event), ["listen", "unlisten", "emit", "emitTo"]);
  assert.ok(Object.isFrozen(ipc) && Object.isFrozen(ipc.window));
  assert.equal(typeof ipc.__deliverEvent, "function");
  assert.equal(Object.getOwnPropertyDescriptor(ipc, "__deliverEvent").enumerable, false);
});

test("functions pass their arguments on untouched, so the shell's type check decides", async () => {
  const { ipc, calls } = makePage();
  await ipc.window.setTitle(5);
  await ipc.window.innerSize();
  await ipc.notification.sendNotification("Done");
  await ipc.notification.sendNotification({ title: "T", body: "B", extra: 1 });
  await ipc.notification.sendNotification(null);
  await ipc.event.emit("x");
  await ipc.event.emitTo("splash", "x", { n: [1] });
  assert.deepEqual(calls, [
    ["window:set_title", { title: 5 }],
    ["window:inner_size", {}],
    ["notification:notify", { title: "Done" }],
    ["notification:notify", { title: "T", body: "B" }],
    ["notification:notify", {}],
    ["event:emit", { event: "x" }],
    ["event:emit_to", { target: "splash", event: "x", payload: { n: [1] } }],
  ]);
});

test("a delivered event reaches its listeners with the payload intact, hostile text included", async () => {
  const { ipc, evaluate } = makePage();
  const heard = [];
  const stop = await ipc.event.listen("chat:updated", (e) => heard.push(e));
  await ipc.event.listen("other", () => heard.push("wrong"));
  const payload = { text: '"});globalThis.broken=1;//\u2028\u2029</script>é', list: [1, null, true] };
  evaluate(dispatchScript("chat:updated", payload, "splash"));
  assert.deepEqual(heard, [{ event: "chat:updated", payload, source: "splash" }]);
  assert.equal(globalThis.broken, undefined);

  await stop();
  evaluate(dispatchScript("chat:updated", 1, "app"));
  assert.equal(heard.length, 1);
});

test("a listener the shell refuses is never added; a throwing listener does not stop the others", async () => {
  const refused = makePage((cmd) => { if (cmd === "event:listen") throw "not allowed on this page"; return null; });
  const heard = [];
  await assert.rejects(refused.ipc.event.listen("x", () => heard.push(1)), /not allowed on this page/);
  refused.evaluate(dispatchScript("x", null, "app"));
  assert.deepEqual(heard, []);

  const { ipc, calls, evaluate, timerErrors } = makePage();
  await assert.rejects(ipc.event.listen("x", "not a function"), /handler must be a function/);
  assert.deepEqual(calls, []);
  await ipc.event.listen("x", () => { throw new Error("listener failed"); });
  await ipc.event.listen("x", (e) => heard.push(e.payload));
  evaluate(dispatchScript("x", 7, "app"));
  assert.deepEqual(heard, [7]);
  await settle();
  assert.deepEqual(timerErrors, ["listener failed"]);
});

test("every family's page functions call the shell's names with the arguments as given", async () => {
  const { ipc, calls } = makePage((cmd) => (cmd === "menu:create_default" ? { rid: 4, id: "4", kind: "Menu" } : null));
  await ipc.window.cursorPosition();
  await ipc.window.monitorFromPoint(10, 20);
  await ipc.window.theme();
  await ipc.webview.size("splash");
  await ipc.app.getBundleType();
  await ipc.path.join("a", "b");
  await ipc.path.appDataDir();
  await ipc.path.basename("/a/b.txt", ".txt");
  await ipc.image.new(new Uint8Array([1, 2, 3, 4]), 1, 1);
  await ipc.image.fromBytes(new Uint8Array([9]).buffer);
  await ipc.image.size(3);
  await ipc.resources.close({ rid: 3 });
  const menu = await ipc.menu.createDefault();
  await ipc.menu.append(menu, [{ id: "go", text: "Go" }, [7, "MenuItem"]]);
  await ipc.menu.insert(menu, [8, "Check"], 0);
  await ipc.menu.popup(menu, { x: 6, y: 36 });
  await ipc.menu.setChecked(8, true);
  await ipc.tray.getById("main");
  await ipc.tray.setTooltip(1, "Syncing");
  await ipc.tray.setMenu(1, menu);
  await ipc.tray.setIcon(1, { rid: 3 });
  await ipc.notification.cancel([7]);
  await ipc.notification.sendNotification({ title: "T", id: 7 });
  assert.deepEqual(calls, [
    ["window:cursor_position", {}],
    ["window:monitor_from_point", { x: 10, y: 20 }],
    ["window:theme", {}],
    ["webview:size", { label: "splash" }],
    ["app:bundle_type", {}],
    ["path:join", { paths: ["a", "b"] }],
    ["path:resolve_directory", { directory: "appData" }],
    ["path:basename", { path: "/a/b.txt", ext: ".txt" }],
    ["image:new", { rgba: [1, 2, 3, 4], width: 1, height: 1 }],
    ["image:from_bytes", { bytes: [9] }],
    ["image:size", { rid: 3 }],
    ["resources:close", { rid: 3 }],
    ["menu:create_default", {}],
    ["menu:append", { rid: 4, items: [{ id: "go", text: "Go" }, [7, "MenuItem"]] }],
    ["menu:insert", { rid: 4, items: [[8, "Check"]], position: 0 }],
    ["menu:popup", { rid: 4, at: { x: 6, y: 36 } }],
    ["menu:set_checked", { rid: 8, checked: true }],
    ["tray:get_by_id", { id: "main" }],
    ["tray:set_tooltip", { rid: 1, tooltip: "Syncing" }],
    ["tray:set_menu", { rid: 1, menu: 4 }],
    ["tray:set_icon", { rid: 1, icon: 3 }],
    ["notification:cancel", { notifications: [7] }],
    ["notification:notify", { title: "T", id: 7 }],
  ]);
});

test("a chosen menu item reaches the page's listeners; app and notification listeners go through the shell", async () => {
  const { ipc, calls, evaluate } = makePage();
  const heard = [];
  await ipc.event.listen("menu:chosen", (e) => heard.push(e.payload));
  evaluate(dispatchScript("menu:chosen", { id: "go" }, "app"));
  assert.deepEqual(heard, [{ id: "go" }]);
  const stop = await ipc.app.registerListener("back-button", () => heard.push("back"));
  await stop();
  await assert.rejects(ipc.notification.registerListener("actionPerformed", null), /handler must be a function/);
  assert.deepEqual(calls.slice(1), [
    ["app:register_listener", { event: "back-button" }],
    ["app:remove_listener", { event: "back-button" }],
  ]);
});
