"""The window bench's side in the page: a timer that records its own lateness, the indexing
events and image loads the page sees, and the user's actions (switching screens, scrolling the
grid, typing a query, a command from the page), each timed in the page itself."""
import time

from webdriver import WebDriverError

SCREENS = [("Library", ".library-screen"), ("Settings", ".settings-screen"), ("Home", ".home-screen"),
           ("Library", ".library-screen")]
QUERIES = ["a photo of a warm room", "the cat", "a photo of the cat", "a warm room", "cats of the room",
           "the warm photo"]
# Longest any one action may take in the page before the run is stopped with an error; below the
# WebDriver client's own HTTP time-out, so that the page's error is the one reported.
ACTION_TIMEOUT_MS = 90_000

# The page's side of the measurements: a 50 ms timer that records how late it fires, the
# indexing events the page hears and each image the page finishes loading (all with wall-clock
# times), and helpers that wait for a DOM state through a MutationObserver, so that no state
# between two polls is missed.
INSTRUMENT = """
if (!window.__bench) {
  const bench = { stalls: [], ticks: 0, events: [], imageLoads: [] };
  window.__bench = bench;
  const wall = () => performance.timeOrigin + performance.now();
  const PERIOD = 50;
  let last = performance.now();
  setInterval(() => {
    const now = performance.now();
    const late = now - last - PERIOD;
    last = now;
    bench.ticks += 1;
    if (late >= 10) bench.stalls.push([performance.timeOrigin + now, late]);
  }, PERIOD);
  for (const channel of ['indexing://progress', 'indexing://error', 'library://changed']) {
    window.quistal.listen(channel, (event) => {
      const p = (event && event.payload) || {};
      bench.events.push([wall(), p.type ?? channel, p.completed ?? p.discovered ?? null, p.failed ?? null,
                         (p.indexingSummary && p.indexingSummary.thumbnails) ?? null]);
    });
  }
  document.addEventListener('load', (e) => {
    if (e.target && e.target.tagName === 'IMG') bench.imageLoads.push(wall());
  }, true);
  bench.wall = wall;
  bench.painted = () => new Promise((done) => requestAnimationFrame(() => setTimeout(done, 0)));
  bench.waitFor = (check, ms, what) => new Promise((resolve, reject) => {
    if (check()) { resolve(); return; }
    const observer = new MutationObserver(() => {
      if (check()) { observer.disconnect(); clearTimeout(timer); resolve(); }
    });
    observer.observe(document.documentElement, { subtree: true, childList: true, attributes: true,
                                                  characterData: true });
    const timer = setTimeout(() => {
      observer.disconnect();
      reject(new Error('timed out in the page waiting for ' + what));
    }, ms);
  });
}
return true;
"""

# Clicks a navigation button and times until its screen is in the page, past the library's
# loading placeholder, and painted.
SWITCH_SCREEN = """
const [label, selector, timeout] = args;
const bench = window.__bench;
const button = [...document.querySelectorAll('.sidebar-nav button, .sidebar-nav [role=button]')]
  .find((b) => b.innerText.trim() === label || b.getAttribute('aria-label') === label);
if (!button) throw new Error('no navigation button ' + label);
const start = bench.wall();
const t0 = performance.now();
button.click();
await bench.waitFor(() => document.querySelector(selector) && !document.querySelector('.library-results-empty'),
                    timeout, 'screen ' + label);
await bench.painted();
return [start, performance.now() - t0];
"""

SCROLL_GRID = """
const [steps, distance, from] = args;
const bench = window.__bench;
const results = document.querySelector('.library-results');
if (!results) return [[], 0];
const samples = [];
// On from where the last round left off, as a user browsing down the library: past the first
// screens, whose thumbnails are made first, to cards whose thumbnails are still pending.
results.scrollTop = from;
await bench.painted();
for (let i = 0; i < steps; i += 1) {
  const start = bench.wall();
  const t0 = performance.now();
  results.scrollTop += distance;
  await bench.painted();
  samples.push([start, performance.now() - t0]);
}
const bottom = results.scrollTop + results.clientHeight >= results.scrollHeight - 1;
const reached = bottom ? 0 : results.scrollTop;
results.scrollTop = 0;
await bench.painted();
return [samples, reached];
"""

# Types the query into the library's field as one edit and times until the field is no longer
# busy with it (its search has answered and the results are in the grid) and painted. The field
# turns busy as soon as its text differs from the shown query, so "busy, then not busy with this
# text" is the whole search, debounce included. A field drawn anew while the library loads loses
# the typed text; the text is then typed again, as a user would, and the time still counts from
# the first typing.
TYPE_QUERY = """
const [text, timeout] = args;
const bench = window.__bench;
const field = () => document.querySelector('.library-search-input');
if (!field() || field().disabled) return null;
const setValue = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set;
const type = () => {
  setValue.call(field(), text);
  field().dispatchEvent(new Event('input', { bubbles: true }));
};
const busy = () => field() && field().getAttribute('aria-busy') === 'true';
const lost = () => !field() || field().value !== text;
const start = bench.wall();
const t0 = performance.now();
let typings = 1;
type();
for (let answered = false; !answered;) {
  await bench.waitFor(() => busy() || lost(), timeout, 'the search of ' + JSON.stringify(text) + ' to start');
  if (!lost()) {
    await bench.waitFor(() => !busy() || lost(), timeout, 'the results of ' + JSON.stringify(text));
  }
  answered = !lost() && !busy();
  if (!answered) {
    if (!field() || field().disabled || typings === 5) throw new Error('the field kept losing ' + JSON.stringify(text));
    typings += 1;
    type();
  }
}
await bench.painted();
return [start, performance.now() - t0, typings];
"""

# Empties the library's field, so that the next round's grid is the whole listing again (typed
# again if a field drawn anew brings the old text back).
CLEAR_QUERY = """
const [timeout] = args;
const bench = window.__bench;
const field = () => document.querySelector('.library-search-input');
const setValue = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set;
for (let typings = 0; ; typings += 1) {
  if (!field() || field().disabled || field().value === '') break;
  if (typings === 5) throw new Error('the field kept its text');
  setValue.call(field(), '');
  field().dispatchEvent(new Event('input', { bubbles: true }));
  await new Promise((done) => setTimeout(done, 0));
  await bench.waitFor(() => !field() || field().value !== '' || (field().getAttribute('aria-busy') === 'false'
                      && !document.querySelector('.library-results-empty')), timeout, 'the cleared search');
}
await bench.painted();
return true;
"""

ROUND_TRIP = """
const [command, commandArgs] = args;
const bench = window.__bench;
const start = bench.wall();
const t0 = performance.now();
const answer = await window.quistal.invoke(command, commandArgs);
return [start, performance.now() - t0, command === 'app_get_initial_state' ? answer.indexingSummary : null];
"""

# What the page has recorded since the counts given; nothing is taken away, so that a read that
# fails can be read again.
DRAIN = """
const [from] = args;
const bench = window.__bench;
return { stalls: bench.stalls.slice(from.stalls), ticks: bench.ticks - from.ticks,
         events: bench.events.slice(from.events), imageLoads: bench.imageLoads.slice(from.imageLoads) };
"""


class BenchError(Exception):
    pass


def wall_ms():
    return time.time() * 1000.0


class Window:
    """The application's window as the bench uses it: every action is timed in the page and kept
    as a sample with its wall-clock start, to be sorted into phases afterwards."""

    def __init__(self, session, scroll_steps):
        self.app = session
        self.driver = session.driver
        self.scroll_steps = scroll_steps
        self.samples = []  # [measure, wall ms at start, ms]
        self.stalls = []
        self.ticks = 0
        self.events = []
        self.image_loads = []
        self.summaries = []  # [wall ms, summary]
        self.query_index = 0
        self.scrolled_to = 0  # where the grid's last round of scrolling ended; the top after the end
        self.retyped = 0  # queries the field lost and the bench typed again
        self.unparsed = 0  # script results WebKitWebDriver could not parse, run again
        self.first_sample = self.last_sample = None
        # The page waits up to ACTION_TIMEOUT_MS itself; WebDriver's own script limit is above it.
        self.driver._session("POST", "/timeouts", {"script": ACTION_TIMEOUT_MS + 20_000})
        self.driver.execute(INSTRUMENT)

    def call(self, body, *args):
        # WebKitWebDriver now and then answers a finished script with "Could not parse script
        # result" (seen once in a few runs, at any round); the action is then run once more.
        for attempt in range(2):
            try:
                return self.driver.call(body, *args)
            except WebDriverError as error:
                if attempt == 0 and "Could not parse script result" in str(error):
                    self.unparsed += 1
                    continue
                raise BenchError(f"the page failed: {error}") from None

    def switch_screens(self):
        for label, selector in SCREENS:
            start, ms = self.call(SWITCH_SCREEN, label, selector, ACTION_TIMEOUT_MS)
            self.samples.append(["screen_switch", start, ms])

    def scroll_grid(self):
        samples, self.scrolled_to = self.call(SCROLL_GRID, self.scroll_steps, 1200, self.scrolled_to)
        for start, ms in samples:
            self.samples.append(["grid_scroll", start, ms])

    def type_query(self):
        text = QUERIES[self.query_index % len(QUERIES)]
        self.query_index += 1
        answer = self.call(TYPE_QUERY, text, ACTION_TIMEOUT_MS)
        if answer is not None:
            self.samples.append(["query_results", answer[0], answer[1]])
            self.retyped += answer[2] - 1
            self.call(CLEAR_QUERY, ACTION_TIMEOUT_MS)

    def round_trips(self):
        for _ in range(3):
            start, ms, _ = self.call(ROUND_TRIP, "errors_list", {"limit": 50})
            self.samples.append(["command_round_trip", start, ms])
        start, ms, summary = self.call(ROUND_TRIP, "app_get_initial_state", {})
        self.samples.append(["state_round_trip", start, ms])
        self.summaries.append([start + ms, summary])
        return summary

    def drain(self):
        taken = self.call(DRAIN, {"stalls": len(self.stalls), "ticks": self.ticks,
                                  "events": len(self.events), "imageLoads": len(self.image_loads)})
        self.stalls += taken["stalls"]
        self.ticks += taken["ticks"]
        self.events += taken["events"]
        self.image_loads += taken["imageLoads"]

    def round(self):
        """One round of use; answers the indexing summary read at its end."""
        self.switch_screens()  # ends on the library
        self.scroll_grid()
        self.type_query()
        summary = self.round_trips()
        self.drain()
        return summary

    def add_folders(self, folders):
        """Through the onboarding dialog, as a user adds folders; answers when indexing starts."""
        app = self.app
        app.nav("Library")
        app.click("Add local folder")
        app.driver.wait_css("[data-component=onboarding-modal]")
        app.answer_next_open([str(folder) for folder in folders])
        app.click("Add folder", "[data-component=onboarding-modal] .onboarding-buttons")
        app.driver.wait_for(lambda: any(folder.name in app.driver.page_text() for folder in folders), 60,
                            "the chosen folders")
        app.click("Continue", "[data-component=onboarding-modal]")
        app.click("Continue", "[data-component=onboarding-modal]")
        started = wall_ms()
        app.click("Start indexing", "[data-component=onboarding-modal]")
        app.driver.wait_for(lambda: not app.driver.find("[data-component=onboarding-modal]"), 60,
                            "the onboarding dialog to close")
        return started
