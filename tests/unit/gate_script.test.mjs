// The gate script in a JavaScript engine: which requests carry the secret, and how.
// Run: TOVISK_GATE_DUMP=<gate_dump> node --test gate_script.test.mjs
import { test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";

const dump = process.env.TOVISK_GATE_DUMP;
const SECRET = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
// The origin server's origin; the pages of these tests live on it.
const ORIGIN = "http://127.0.0.1:5000";
const scriptFor = (secret) => execFileSync(dump, [secret, ORIGIN + "/"], { encoding: "utf8" });
const script = scriptFor(SECRET);

// A window with recording stand-ins for fetch, XMLHttpRequest and EventSource. Headers and
// Request are the engine's own.
function makeWindow({ withFetch = true, withXhr = true, withEventSource = true, gate = script } = {}) {
  const fetches = [];
  const xhrLog = [];
  const sources = [];
  const win = { location: { href: ORIGIN + "/dashboard" } };
  if (withFetch) {
    win.fetch = function (...args) {
      fetches.push({ self: this, args });
      return Promise.resolve("answer");
    };
  }
  if (withXhr) {
    win.XMLHttpRequest = class {
      constructor() { this.failHeader = false; }
      open(method, url) { xhrLog.push(["open", method, String(url), arguments.length]); }
      setRequestHeader(name, value) {
        xhrLog.push(["header", name, value]);
        if (this.failHeader) throw new Error("InvalidStateError");
      }
      send(body) { xhrLog.push(["send", body]); }
    };
  }
  if (withEventSource) {
    function EventSource(url, options) {
      this.url = url;
      this.options = options;
      sources.push(this);
    }
    EventSource.CONNECTING = 0;
    EventSource.OPEN = 1;
    EventSource.CLOSED = 2;
    EventSource.prototype.close = function () {};
    win.EventSource = EventSource;
  }
  const before = { fetch: win.fetch, XMLHttpRequest: win.XMLHttpRequest, EventSource: win.EventSource };
  new Function("window", gate)(win);
  return { win, before, fetches, xhrLog, sources };
}

const headersOf = (h) => Object.fromEntries(new Headers(h).entries());

test("fetch with an API string gets the gate header and a copy of its options", async () => {
  const { win, fetches } = makeWindow();
  const init = { method: "POST", body: "{}", headers: { "Content-Type": "application/json" } };
  const answer = await win.fetch("/_api/jobs", init);
  assert.equal(answer, "answer");
  assert.equal(fetches.length, 1);
  const [input, copy] = fetches[0].args;
  assert.equal(input, "/_api/jobs");
  assert.notEqual(copy, init);
  assert.equal(copy.method, "POST");
  assert.equal(copy.body, "{}");
  assert.ok(copy.headers instanceof Headers);
  assert.deepEqual(headersOf(copy.headers),
    { "content-type": "application/json", "x-tovisk-origin": SECRET });
  // The page's own object is left as it was.
  assert.deepEqual(init.headers, { "Content-Type": "application/json" });
});

test("fetch headers come from the second argument, else from the Request", async () => {
  const cases = [
    { name: "string, no options", args: ["/_api/me"], headers: {} },
    { name: "string, header pairs", args: ["/_api/me", { headers: [["A", "1"], ["B", "2"]] }],
      headers: { a: "1", b: "2" } },
    { name: "string, Headers object", args: ["/_api/me", { headers: new Headers({ C: "3" }) }],
      headers: { c: "3" } },
    { name: "Request, no options",
      args: [new Request("http://127.0.0.1:5000/_api/me", { headers: { R: "r" } })],
      headers: { r: "r" } },
    { name: "Request, options without headers",
      args: [new Request("http://127.0.0.1:5000/_api/me", { headers: { R: "r" } }), { cache: "no-store" }],
      headers: { r: "r" } },
    { name: "Request, options with headers",
      args: [new Request("http://127.0.0.1:5000/_api/me", { headers: { R: "r" } }), { headers: { O: "o" } }],
      headers: { o: "o" } },
    { name: "page's own gate header is replaced",
      args: ["/_api/me", { headers: { "X-Tovisk-Origin": "forged" } }], headers: {} },
  ];
  for (const c of cases) {
    const { win, fetches } = makeWindow();
    await win.fetch(...c.args);
    const call = fetches[0].args;
    const sent = call[0] instanceof Request ? call[0].headers : call[1].headers;
    assert.deepEqual(headersOf(sent), { ...c.headers, "x-tovisk-origin": SECRET }, c.name);
  }
});

test("fetch with a Request builds a new Request from it", async () => {
  const { win, fetches } = makeWindow();
  const original = new Request("http://127.0.0.1:5000/_api/upload", {
    method: "PUT", headers: { "X-Trace": "t1" }, body: "payload",
  });
  await win.fetch(original);
  const [sent, extra] = fetches[0].args;
  assert.equal(fetches[0].args.length, 1);
  assert.equal(extra, undefined);
  assert.ok(sent instanceof Request);
  assert.notEqual(sent, original);
  assert.equal(sent.url, "http://127.0.0.1:5000/_api/upload");
  assert.equal(sent.method, "PUT");
  assert.equal(await sent.text(), "payload");
  assert.equal(sent.headers.get("x-trace"), "t1");
  assert.equal(sent.headers.get("x-tovisk-origin"), SECRET);
  assert.equal(original.headers.get("x-tovisk-origin"), null);
});

test("fetch leaves other requests to the built-in function unchanged", async () => {
  const cases = [
    ["/assets/app.js"],
    ["https://tovisk.app/api/me", { headers: { A: "1" } }],
    ["/_ap/x"],
    [new Request("http://127.0.0.1:5000/assets/app.js")],
    // A URL object is neither text nor a request: its address is not looked at, so an API call
    // made this way goes out without the gate and the gateway refuses it.
    [new URL("http://127.0.0.1:5000/_api/me")],
    [undefined],
    [],
  ];
  for (const args of cases) {
    const { win, fetches } = makeWindow();
    await win.fetch(...args);
    assert.equal(fetches[0].args.length, args.length);
    args.forEach((arg, i) => assert.equal(fetches[0].args[i], arg));
    assert.equal(fetches[0].self, win);
  }
});

test("addresses of the origin server that contain /_api count as API calls", async () => {
  for (const url of ["http://127.0.0.1:5000/_api", "http://127.0.0.1:5000/x?next=/_api/y",
    "/_apix", "//127.0.0.1:5000/_api/me", "HTTP://127.0.0.1:5000/_api/me"]) {
    const { win, fetches } = makeWindow();
    await win.fetch(url);
    assert.equal(headersOf(fetches[0].args[1].headers)["x-tovisk-origin"], SECRET, url);
  }
});

// Regression: the gate once went to every address containing "/_api", so a page's request to
// another site carried the secret there.
test("addresses of other origins never get the gate, whatever their path or query", async () => {
  const others = ["https://elsewhere.example/_api/x", "https://elsewhere.example/x?next=/_api/y",
    "http://127.0.0.1:5001/_api/me", "https://127.0.0.1:5000/_api/me",
    "http://localhost:5000/_api/me", "//elsewhere.example/_api/x", "http://127.0.0.1:5000@evil.example/_api",
    "data:text/plain,/_api"];
  for (const url of others) {
    const { win, fetches, xhrLog, sources } = makeWindow();
    await win.fetch(url, { headers: { A: "1" } });
    assert.equal(fetches[0].args[0], url);
    assert.equal(headersOf(fetches[0].args[1].headers)["x-tovisk-origin"], undefined, url);
    if (!url.includes("@")) {  // a Request refuses addresses with credentials
      await win.fetch(new Request(url.startsWith("//") ? "https:" + url : url));
      assert.equal(fetches[1].args.length, 1, url);
    }
    const xhr = new win.XMLHttpRequest();
    xhr.open("GET", url);
    xhr.send();
    assert.equal(xhr.__toviskApi, false, url);
    assert.ok(!xhrLog.some((entry) => entry[0] === "header"), url);
    new win.EventSource(url);
    assert.equal(sources[0].url, url);
  }
});

test("relative addresses are resolved against the document's base address", async () => {
  const { win, fetches } = makeWindow();
  win.document = { baseURI: "https://elsewhere.example/app/" };
  await win.fetch("/_api/me");
  assert.equal(fetches[0].args.length, 1);
  win.document = { baseURI: ORIGIN + "/chat/1" };
  await win.fetch("../_api/me");
  assert.equal(headersOf(fetches[1].args[1].headers)["x-tovisk-origin"], SECRET);
});

test("fetch rejects instead of throwing when the headers cannot be built", async () => {
  const { win, fetches } = makeWindow();
  await assert.rejects(win.fetch("/_api/me", { headers: [["bad name", "x"]] }), TypeError);
  assert.equal(fetches.length, 0);
});

test("XMLHttpRequest: the flag follows open, the header is set just before send", () => {
  const { win, xhrLog } = makeWindow();
  const api = new win.XMLHttpRequest();
  api.open("GET", "/_api/me", true);
  assert.equal(api.__toviskApi, true);
  api.send(null);
  assert.deepEqual(xhrLog, [
    ["open", "GET", "/_api/me", 3],
    ["header", "X-Tovisk-Origin", SECRET],
    ["send", null],
  ]);

  xhrLog.length = 0;
  const page = new win.XMLHttpRequest();
  page.open("GET", "/assets/data.json");
  assert.equal(page.__toviskApi, false);
  page.send("body");
  assert.deepEqual(xhrLog, [["open", "GET", "/assets/data.json", 2], ["send", "body"]]);

  // Reopening for another address updates the flag.
  xhrLog.length = 0;
  api.open("GET", "/assets/x.json");
  api.send();
  assert.deepEqual(xhrLog, [["open", "GET", "/assets/x.json", 2], ["send", undefined]]);

  // An absolute address or a URL object of the origin server that contains /_api is an API call
  // too.
  for (const url of [ORIGIN + "/_api/me", new URL("http://127.0.0.1:5000/_api/me")]) {
    const r = new win.XMLHttpRequest();
    r.open("POST", url);
    assert.equal(r.__toviskApi, true, String(url));
  }
});

test("XMLHttpRequest: a refused header does not stop the request", () => {
  const { win, xhrLog } = makeWindow();
  const r = new win.XMLHttpRequest();
  r.open("POST", "/_api/jobs");
  r.failHeader = true;
  r.send("x");
  assert.deepEqual(xhrLog.slice(1), [["header", "X-Tovisk-Origin", SECRET], ["send", "x"]]);
});

test("EventSource: API streams carry the gate in the query", () => {
  const { win, before, sources } = makeWindow();
  const options = { withCredentials: true };
  const cases = [
    ["/_api/events", "/_api/events?tovisk_gate=" + SECRET],
    ["/_api/events?since=5", "/_api/events?since=5&tovisk_gate=" + SECRET],
    ["/_api/events?", "/_api/events?&tovisk_gate=" + SECRET],
    [ORIGIN + "/_api/events", ORIGIN + "/_api/events?tovisk_gate=" + SECRET],
    ["https://tovisk.app/_api/events", "https://tovisk.app/_api/events"],
    ["/assets/events", "/assets/events"],
  ];
  for (const [url, expected] of cases) {
    const source = new win.EventSource(url, options);
    assert.equal(source.url, expected, url);
    assert.equal(source.options, options);
    assert.ok(source instanceof win.EventSource);
    assert.ok(source instanceof before.EventSource);
    assert.equal(typeof source.close, "function");
  }
  assert.equal(sources.length, cases.length);
  assert.equal(win.EventSource.prototype, before.EventSource.prototype);
  assert.deepEqual([win.EventSource.CONNECTING, win.EventSource.OPEN, win.EventSource.CLOSED], [0, 1, 2]);
});

test("the secret is URI-encoded in the query and kept as text in the header", async () => {
  const odd = "a b&c/=?\"\\é";
  const { win, fetches, sources } = makeWindow({ gate: scriptFor(odd) });
  new win.EventSource("/_api/s");
  assert.equal(sources[0].url, "/_api/s?tovisk_gate=" + encodeURIComponent(odd));
  await win.fetch("/_api/x");
  assert.equal(new Headers(fetches[0].args[1].headers).get("x-tovisk-origin"), odd);
});

test("the page's globals stay as they were, apart from the three wrappers", () => {
  const { win, before } = makeWindow();
  assert.deepEqual(Object.keys(win).sort(), ["EventSource", "XMLHttpRequest", "fetch", "location"]);
  assert.notEqual(win.fetch, before.fetch);
  assert.equal(win.XMLHttpRequest, before.XMLHttpRequest);
  assert.notEqual(win.EventSource, before.EventSource);
  for (const key of Object.getOwnPropertyNames(win)) {
    assert.ok(!String(win[key]).includes(SECRET), key);
  }
  assert.ok(!script.includes("window.__"), "no global names of its own");
});

test("missing transports are left alone", () => {
  const { win } = makeWindow({ withFetch: false, withXhr: false, withEventSource: false });
  assert.deepEqual(Object.keys(win), ["location"]);
});
