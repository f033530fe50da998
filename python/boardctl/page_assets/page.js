// The operator's page: the line's tiles, kept live by boardline's event
// stream (/events). Every text from the line goes into the page as text
// (textContent, text nodes), never as markup. A board's event redraws
// that board's tile alone.
"use strict";

(function () {
  const byId = (id) => document.getElementById(id);
  const tiles = new Map(); // slot -> {div, parts, verdictKey}
  let tokenRequired = false;
  let running = false;
  let elapsedBase = 0;
  let elapsedAt = 0;
  let source = null;
  let retry = null;

  // The token comes in the address's fragment (never sent to the server
  // by the browser) or is typed in; it leaves the address bar at once.
  const tokenField = byId("token");
  const given = /(?:^#|&)token=([^&]*)/.exec(location.hash);
  if (given) {
    tokenField.value = decodeURIComponent(given[1]);
    history.replaceState(null, "", location.pathname + location.search);
  }

  function setText(el, value) {
    if (el.textContent !== value) el.textContent = value;
  }

  function status(message) {
    setText(byId("status"), message);
  }

  function element(tag, className) {
    const el = document.createElement(tag);
    if (className) el.className = className;
    return el;
  }

  function seconds(s) {
    return s < 600 ? Math.round(s) + " s" : Math.round(s / 60) + " min";
  }

  function makeTile(slot) {
    const div = element("div", "tile");
    div.id = "tile-" + slot;
    const parts = {
      slot: element("span", "slot"),
      serial: element("span", "serial"),
      resumed: element("span", "resumed"),
      step: element("div", "step"),
      fill: element("div", "fill"),
      left: element("div", "left"),
      verdict: element("div", "verdict"),
      failedStep: element("span", "failed-step"),
      word: element("span", "word"),
      log: element("a", "log"),
      record: element("a", "record"),
    };
    const head = element("div", "head");
    const bar = element("div", "bar");
    bar.append(parts.fill);
    const links = element("span", "links");
    parts.log.href = "/boards/" + slot + "/log";
    parts.log.textContent = "log";
    parts.log.target = "_blank";
    parts.record.href = "/boards/" + slot + "/record";
    parts.record.textContent = "record";
    parts.record.target = "_blank";
    links.append(parts.log, parts.record);
    head.append(parts.slot, parts.serial, parts.resumed);
    const foot = element("div", "foot");
    foot.append(parts.left, parts.verdict, links);
    div.append(head, parts.step, bar, foot);
    const entry = {div: div, parts: parts, verdictKey: null};
    tiles.set(slot, entry);
    // In slot order, whatever order the tiles come in.
    const list = byId("tiles");
    let after = null;
    for (const other of list.children) {
      if (Number(other.id.slice(5)) > slot) {
        after = other;
        break;
      }
    }
    list.insertBefore(div, after);
    return entry;
  }

  // The verdict: "ok", or "FAILED: Word (12) in step 4 name", the word
  // first (a tile may be too narrow for the step's whole name), the step
  // and the word in elements of their own.
  function drawVerdict(entry, t) {
    const p = entry.parts;
    const key = JSON.stringify([t.state, t.failed_step, t.result_word, t.exit_status]);
    if (key === entry.verdictKey) return;
    entry.verdictKey = key;
    setText(p.failedStep, t.failed_step || "");
    const nodes = [];
    if (t.state === "ok") {
      nodes.push(document.createTextNode("ok"));
      setText(p.word, "");
    } else if (t.state === "failed" || t.state === "refused" || t.state === "interrupted") {
      nodes.push(document.createTextNode(
          t.state === "interrupted" ? "interrupted" : t.state.toUpperCase()));
      if (t.state !== "interrupted") {
        setText(p.word, t.result_word || "");
        nodes.push(document.createTextNode(": "), p.word,
                   document.createTextNode(" (" + t.exit_status + ")"));
      } else {
        setText(p.word, "");
      }
      if (t.failed_step) nodes.push(document.createTextNode(" in step "), p.failedStep);
    } else {
      setText(p.word, "");
    }
    p.verdict.replaceChildren(...nodes);
    // A long step name is cut on the tile; the whole verdict on hovering.
    p.verdict.title = p.verdict.textContent;
  }

  function drawTile(t) {
    const entry = tiles.get(t.slot) || makeTile(t.slot);
    const p = entry.parts;
    if (entry.div.dataset.state !== t.state) entry.div.dataset.state = t.state;
    if (entry.div.dataset.run !== String(t.run)) entry.div.dataset.run = String(t.run);
    setText(p.slot, String(t.slot));
    setText(p.serial, t.serial || t.port);
    // A run that took up an earlier one's write (-R) says so.
    setText(p.resumed, t.resumed ? "resumed" : "");
    const where = t.port + (t.station ? " on " + t.station : "");
    if (entry.div.title !== where) entry.div.title = where;
    let step = "";
    if (t.state === "running" && t.step !== null) step = "step " + t.step + " " + t.step_name;
    else if (t.state === "waiting") step = "waiting";
    setText(p.step, step);
    if (p.step.title !== step) p.step.title = step;
    const width = t.percent + "%";
    if (p.fill.style.width !== width) p.fill.style.width = width;
    setText(p.left, t.state === "running" && t.seconds_left !== null
        ? seconds(t.seconds_left) + " left" : "");
    drawVerdict(entry, t);
  }

  function drawSummary(s) {
    setText(byId("run"), s.run ? String(s.run) : "\u2013");
    setText(byId("done"), String(s.done));
    setText(byId("total"), String(s.total));
    setText(byId("ok"), String(s.ok));
    setText(byId("failed"), String(s.failed));
    setText(byId("yield"), s.yield_percent === null ? "\u2013"
        : s.yield_percent.toFixed(1) + " %");
    running = s.running;
    elapsedBase = s.elapsed_s;
    elapsedAt = Date.now();
    drawElapsed();
    byId("start").disabled = running;
    byId("stop").disabled = !running;
  }

  function drawElapsed() {
    const now = running ? elapsedBase + (Date.now() - elapsedAt) / 1000 : elapsedBase;
    setText(byId("elapsed"), Math.floor(now) + " s");
  }

  function drawState(state) {
    tokenRequired = state.token_required;
    tokenField.hidden = !tokenRequired;
    const slots = new Set(state.boards.map((t) => t.slot));
    for (const [slot, entry] of tiles) {
      if (!slots.has(slot)) {
        entry.div.remove();
        tiles.delete(slot);
      }
    }
    for (const t of state.boards) drawTile(t);
    // Many boards: smaller tiles, so that a line of 64 fits one screen.
    byId("tiles").classList.toggle("many", tiles.size > 24);
    drawSummary(state.summary);
  }

  function connect() {
    if (source) source.close();
    source = new EventSource("/events");
    source.addEventListener("state", (e) => {
      status("");
      drawState(JSON.parse(e.data));
    });
    source.addEventListener("board", (e) => drawTile(JSON.parse(e.data)));
    source.addEventListener("summary", (e) => drawSummary(JSON.parse(e.data)));
    source.onerror = () => {
      status("connection to boardline lost; reconnecting\u2026");
      // The browser retries by itself unless the stream was refused outright.
      if (source.readyState === EventSource.CLOSED && retry === null) {
        retry = setTimeout(() => {
          retry = null;
          connect();
        }, 2000);
      }
    };
  }

  async function post(path) {
    const headers = {};
    if (tokenField.value) headers["X-Boardline-Token"] = tokenField.value;
    try {
      const answer = await fetch(path, {method: "POST", headers: headers,
                                        cache: "no-store", credentials: "omit"});
      if (answer.status === 202) {
        status("");
        return;
      }
      const body = await answer.text();
      let why = body.trim();
      try {
        why = JSON.parse(body).error || why;
      } catch (e) {
        // a plain text answer
      }
      status(path.slice(1) + " refused: " + why);
    } catch (e) {
      status(path.slice(1) + " failed: boardline does not answer");
    }
  }

  byId("start").addEventListener("click", () => post("/start"));
  byId("stop").addEventListener("click", () => post("/stop"));
  setInterval(() => {
    if (running) drawElapsed();
  }, 1000);
  connect();
})();
