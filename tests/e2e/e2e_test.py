"""End-to-end tests of the real application in its window, driven through WebKitWebDriver.

  xvfb-run -a python3 tests/e2e/e2e_test.py --app build/src/app/quistal \\
      --models build/test-models --artifacts build/e2e-artifacts [unittest options]

Each test starts the application with a fresh home and data folder; a screenshot of each screen
it reaches is written to the artifacts folder."""
import argparse
import os
import pathlib
import re
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import unittest
import urllib.parse

from app_session import AppSession
from fixtures import large_photo_folder, unrenderable_folder, write_png

CONFIG = argparse.Namespace()


def show_error_rows(app):
    """Opens the error card's list of rows; false while the card has none."""
    return app.driver.execute("""
      const details = document.querySelector('.error-card-details');
      if (!details) return false;
      details.open = true;
      return true;""")


class QuistalWindow(unittest.TestCase):
    def start(self, models=True, locale="en-US"):
        session = AppSession(CONFIG.app, CONFIG.artifacts, self._testMethodName.removeprefix("test_"),
                             CONFIG.models if models else None, locale)
        self.addCleanup(session.close)
        return session

    def add_photos_and_wait_for_thumbnails(self, app):
        app.add_folder_through_onboarding(app.photos)
        app.nav("Library")
        # Three photos get thumbnails; the corrupt file never does. Until a card's thumbnail is
        # made it shows the photo made small by the asset scheme, never the photo itself.
        thumbnails = lambda: [src for src in app.loaded_thumbnails() if "thumbnails" in src.replace("%2F", "/")]
        app.driver.wait_for(lambda: len(thumbnails()) == 3, 60, "three thumbnails")
        for src in app.loaded_thumbnails():
            self.assertTrue(src.startswith("asset://localhost/"), src)
            self.assertTrue("thumbnails" in src.replace("%2F", "/") or src.endswith("?size=320"), src)

    def test_first_start_shows_the_onboarding_dialog_once(self):
        app = self.start()
        app.driver.wait_css("[data-component=onboarding-modal]")
        rect = app.driver.window_rect()
        self.assertEqual((rect["width"], rect["height"]), (1440, 900))
        self.assertEqual(app.driver.title(), "Quistal")
        rect = app.driver.set_window_rect(800, 600)
        self.assertGreaterEqual(rect["width"], 1040)
        self.assertGreaterEqual(rect["height"], 720)
        app.driver.set_window_rect(1440, 900)
        app.shot("onboarding")
        app.click("Close setup")
        app.nav("Library")
        app.nav("Home")
        app.driver.wait_css(".home-screen")
        self.assertEqual(app.driver.find("[data-component=onboarding-modal]"), [])
        app.shot("home")

    def test_adding_a_folder_scans_it_and_searches_by_text_and_by_image(self):
        app = self.start()
        self.add_photos_and_wait_for_thumbnails(app)
        app.shot("library-grid")
        names = sorted(app.card_names())
        self.assertEqual(names, ["blue-sofa.png", "broken.jpg", "grey-wall.png", "oak-chair.png"])

        # The embedding run starts by itself once the runtime is ready.
        app.driver.wait_for(lambda: app.summary()["indexed"] == 3, 90, "three embedded images")

        app.type_search("a photo of a warm room")
        expected = [asset["fileName"] for asset in app.invoke("search_text", {
            "query": "a photo of a warm room", "filters": {"kinds": [], "tags": []}, "limit": 120, "offset": 0,
            "options": {"allowCloudRerank": False}})]
        self.assertEqual(len(expected), 3)
        app.driver.wait_for(lambda: app.card_names() == expected, 30, "the ranked text results")
        app.shot("text-search")

        picked = app.photos / "blue-sofa.png"
        app.answer_next_open(str(picked))
        app.record_calls()
        app.click("Search by image")
        # The grid may already show the picked image first: wait for the image search's answer.
        app.driver.wait_for(lambda: any(call["command"] == "search_image" for call in app.recorded_calls()), 30,
                            "the image search to be answered")
        app.driver.wait_text("blue-sofa.png")
        # The picked image itself is its own nearest neighbour.
        app.driver.wait_for(lambda: app.card_names()[:1] == ["blue-sofa.png"], 30, "the image search results")
        request = app.e2e("openRequests")[-1]
        self.assertFalse(request["directory"])
        self.assertIn("png", request["filters"][0]["extensions"])
        app.shot("image-search")

    def test_a_folder_inside_an_added_one_is_refused(self):
        app = self.start()
        app.add_folder_through_onboarding(app.photos)
        app.nav("Library")
        app.click("Add local folder")
        app.driver.wait_css("[data-component=onboarding-modal]")
        app.answer_next_open([str(app.photos / "sub")])
        app.click("Add folder", "[data-component=onboarding-modal]")
        app.driver.wait_for(lambda: app.e2e("messages"), 20, "the notice")
        self.assertIn("already inside an added folder", app.e2e("messages")[0])
        folders = app.invoke("app_get_initial_state")["sourceFolders"]
        self.assertEqual([folder["path"] for folder in folders], [str(app.photos)])
        app.shot("nested-folder")

    def test_error_card_lists_the_corrupt_image_and_retry_and_remove_work(self):
        app = self.start(models=False)
        self.add_photos_and_wait_for_thumbnails(app)
        app.nav("Settings")
        app.driver.wait_for(lambda: show_error_rows(app) and "broken.jpg" in app.driver.page_text(), 30,
                            "the error row")
        app.shot("settings-errors")

        app.record_calls()
        app.click("Reprocess", ".error-row")
        # Reprocessing fails again: the row comes back with the same file. The retry clears the
        # error at once and its pass records it anew; until the retry has been answered, the list
        # still holds the old one (and a removal then would race the pass).
        app.driver.wait_for(lambda: any(call["command"] == "errors_retry" for call in app.recorded_calls()), 30,
                            "the retry to be answered")
        app.driver.wait_for(lambda: app.invoke("errors_list", {"limit": 100}), 30, "the error again")
        app.driver.wait_for(lambda: show_error_rows(app) and "broken.jpg" in app.driver.page_text(), 30,
                            "the error row again")

        app.click("Remove from search", ".error-row")
        app.driver.wait_for(lambda: not app.invoke("errors_list", {"limit": 100}), 30, "the error to go")
        listed = [asset["fileName"] for asset in app.invoke("library_list_assets", {"limit": 120, "offset": 0})]
        self.assertNotIn("broken.jpg", listed)
        self.assertEqual(len(listed), 3)
        app.driver.wait_for(lambda: "broken.jpg" not in app.driver.page_text(), 30, "the row to go")
        app.shot("settings-after-remove")

    def test_without_models_the_app_catalogues_and_searches_by_name(self):
        app = self.start(models=False)
        self.add_photos_and_wait_for_thumbnails(app)
        runtime = app.invoke("models_probe_runtime")
        self.assertFalse(runtime["available"])
        self.assertEqual(runtime["status"], "model_files_missing")
        app.type_search("oak")
        app.driver.wait_for(lambda: app.card_names() == ["oak-chair.png"], 30, "the name match")
        app.shot("name-search")

    def test_cards_of_images_the_core_cannot_make_small_show_what_the_web_view_makes_of_them(self):
        app = self.start(models=False)
        folder = app.home / "Pictures" / "odd"
        folder.mkdir(parents=True)
        unrenderable_folder(folder)
        app.add_folder_through_onboarding(folder)
        app.nav("Library")
        # None of the three gets a thumbnail: the cards keep asking for the image at card size.
        app.driver.wait_for(lambda: len(app.invoke("errors_list", {"limit": 100})) == 3, 60, "three thumbnail errors")
        cards = lambda: app.driver.execute("""
          const cards = {};
          for (const card of document.querySelectorAll('.asset-card')) {
            const img = card.querySelector('img');
            cards[card.getAttribute('aria-label')] = img
              ? { loaded: img.complete ? img.naturalWidth : 0, src: img.getAttribute('src') }
              : (card.querySelector('.asset-placeholder') ? 'placeholder' : 'nothing');
          }
          return cards;""")
        # The AVIF and the cut JPEG: the web view decodes the originals the scheme answers with.
        # The image over the decode budget: its placeholder, and never the original.
        def shown():
            now = cards()
            decoded = lambda name: isinstance(now.get(name), dict) and now[name]["loaded"] == 640
            return decoded("photo.avif") and decoded("cut.jpg") and now.get("huge.png") == "placeholder"
        try:
            app.driver.wait_for(shown, 60, "the AVIF and the cut JPEG shown, the huge PNG a placeholder")
        except Exception:
            app.shot("unrenderable-cards-failed")
            raise AssertionError(f"cards: {cards()}")
        for name in ("photo.avif", "cut.jpg"):
            self.assertTrue(cards()[name]["src"].endswith("?size=320"), cards()[name])
        app.shot("unrenderable-cards")

    def test_a_new_photo_in_a_library_is_picked_up_without_asking(self):
        app = self.start(models=False)
        self.add_photos_and_wait_for_thumbnails(app)
        write_png(app.photos / "new-lamp.png", 30, 30, lambda x, y: (240, 220, 90 + x))
        # The library watcher rescans the library once it has been quiet for a moment.
        app.driver.wait_for(lambda: "new-lamp.png" in app.card_names(), 60, "the new photo in the grid")
        app.driver.wait_for(lambda: len(app.loaded_thumbnails()) == 4, 60, "its thumbnail")
        app.shot("watched-library")

    def test_a_library_holding_copies_shows_every_image_when_scrolled_to_its_end(self):
        # One photo in two folders is one asset at two locations, listed once per location: the
        # core's pages count rows, of which the grid shows each asset once.
        app = self.start(models=False)
        for index in range(300):
            write_png(app.photos / "shoot" / f"photo-{index:03}.png", 8, 8,
                      lambda x, y, i=index: (i % 256, i // 256 * 60 + x, y * 20))
        shutil.copytree(app.photos / "shoot", app.photos / "shoot-copies")
        app.add_folder_through_onboarding(app.photos)

        def listed_rows():
            rows, offset = [], 0
            while True:
                page = app.invoke("library_list_assets", {"limit": 500, "offset": offset})
                rows += page
                offset += len(page)
                if len(page) < 500:
                    return rows
        # The four files of the fixture and 300 photos in two folders: every copy is catalogued, as
        # the same asset as its original.
        app.driver.wait_for(lambda: len(listed_rows()) == 604, 120, "all 604 rows listed")
        rows = listed_rows()
        distinct = {row["id"] for row in rows}
        self.assertEqual(len(distinct), 304)
        # Every scan of the library has ended and every image but the corrupt one has its
        # thumbnail, so that the cards scrolled through are the final ones. A run ending while
        # the grid is scrolled loads the list again in place; the listing's order stays, so no
        # image moves above the cards in view.
        def indexed():
            state = app.invoke("app_get_initial_state")
            return (all(folder["status"] == "ready" for folder in state["sourceFolders"])
                    and state["indexingSummary"]["thumbnails"] == 303)
        app.driver.wait_for(indexed, 120, "the scans ended and every thumbnail made")

        app.nav("Library")
        app.driver.wait_css(".library-results")
        seen = set()

        def scroll_to_end():
            # The grid renders only the cards near the visible part: collect them on the way. A
            # wheel movement of most of a screen, as the user's: the page scrolls by it and asks
            # for more near the end. The cards are read once the grid has rendered the rows of
            # the new position (two frames later), as well as before the movement, so that no row
            # passes unread however late the renders come.
            seen.update(app.driver.call("""
              const cards = () => [...document.querySelectorAll('.asset-card')].map((card) => card.dataset.assetId);
              const before = cards();
              const results = document.querySelector('.library-results');
              results.dispatchEvent(new WheelEvent('wheel', { deltaY: results.clientHeight * 0.8, cancelable: true }));
              await new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done)));
              return [...before, ...cards()];"""))
            return seen == distinct
        try:
            app.driver.wait_for(scroll_to_end, 180, "a card for every distinct image")
        except Exception:
            self.fail(f"{len(seen)} of {len(distinct)} images got a card")
        app.shot("library-with-copies-end")

    def test_asset_scheme_serves_the_scope_only(self):
        # The page's policy lets it load images from the scheme, nothing else: whether an image
        # element loads shows what the scheme served.
        app = self.start(models=False)
        self.add_photos_and_wait_for_thumbnails(app)
        picture = (app.photos / "oak-chair.png").read_bytes()
        secret = app.outside / "secret.png"
        secret.write_bytes(picture)
        (app.photos / "escape.png").symlink_to(secret)
        not_a_model = app.data_dir / "models" / "picture.png"
        not_a_model.write_bytes(picture)
        thumbnail = next((app.data_dir / "thumbnails").glob("*.jpg"))
        loads = lambda path: app.driver.call("""
          const img = new Image();
          img.src = window.quistal.fileSrc(args[0]);
          return await new Promise((done) => { img.onload = () => done(true); img.onerror = () => done(false); });
        """, str(path))
        self.assertTrue(loads(app.photos / "oak-chair.png"))
        self.assertTrue(loads(thumbnail))
        self.assertFalse(loads(secret))
        self.assertFalse(loads(app.photos / "escape.png"))
        self.assertTrue((app.photos / "../../../outside/secret.png").resolve() == secret.resolve())
        self.assertFalse(loads(str(app.photos) + "/../../../outside/secret.png"))
        self.assertFalse(loads(not_a_model))
        # The page's scripts cannot fetch from the scheme at all; a document of the page's origin
        # without the page's content policy can, so there the scheme's own refusal shows: the
        # catalogue and its side files are refused where an image in scope is served.
        self.open_own_document_without_policy(app)
        fetched = lambda path: app.driver.call("""
          const answer = await fetch(window.quistal.fileSrc(args[0]));
          const bytes = new Uint8Array(await answer.arrayBuffer());
          return [answer.status, String.fromCharCode(...bytes.slice(0, 16))];""", str(path))
        self.assertEqual(fetched(app.photos / "oak-chair.png"), [200, picture[:16].decode("latin-1")])
        catalogue = app.data_dir / "holvenirai.sqlite3"
        # A reader of our own keeps the write-ahead log and its index in place (the last
        # connection to close removes them).
        reader = sqlite3.connect(catalogue)
        self.addCleanup(reader.close)
        reader.execute("SELECT count(*) FROM sqlite_master").fetchall()
        for path in [catalogue, catalogue.with_name(catalogue.name + "-wal"),
                     catalogue.with_name(catalogue.name + "-shm")]:
            with self.subTest(path=path.name):
                self.assertTrue(path.exists())
                status, start = fetched(path)
                self.assertEqual(status, 403)
                self.assertFalse(start.startswith("SQLite format 3"), start)

    def test_reload_below_app_shows_the_page(self):
        app = self.start()
        app.open("/app/library")
        self.assertEqual(app.driver.url(), "quistal://localhost/app/library")
        app.driver.wait_css(".sidebar-nav")
        self.assertIn("Library", app.driver.page_text())
        app.driver.refresh()
        app.wait_for_page()
        app.shot("reload-app-library")
        # Navigation away from the application's origin is refused.
        app.driver.execute("location.href = 'https://example.com/';")
        # The refusal is logged by the application (into the driver's log); until it shows, the
        # navigation may simply not have been decided yet.
        app.driver.wait_for(lambda: b"navigation to https://example.com/ refused" in app.driver.log_path.read_bytes(),
                            what="the navigation to be refused")
        app.driver.wait_css(".sidebar-nav")
        self.assertTrue(app.driver.url().startswith("quistal://localhost/"))

    def test_pages_of_other_origins_get_no_bridge_and_cannot_invoke(self):
        app = self.start()
        app.driver.get("about:blank")
        self.assertIsNone(app.driver.execute("return window.quistal ?? null;"))
        answer = app.driver.call("""
          const reply = await window.webkit.messageHandlers.quistal.postMessage(
            JSON.stringify({ kind: 'invoke', command: 'app_get_initial_state', args: '{}' }));
          return JSON.parse(reply);""")
        self.assertFalse(answer["ok"])
        self.assertIn("own page", answer["error"])

    def test_the_window_stays_usable_while_a_large_library_is_indexed(self):
        # Scans, thumbnail passes and the embedding run commit all the time; the page's own
        # commands must keep being answered, and none may fail for a busy catalogue.
        app = self.start()
        count = 300
        wallpapers = large_photo_folder(app.home / "Pictures" / "wallpapers", count)
        app.record_calls()
        app.add_folder_through_onboarding(wallpapers)
        for label, screen in [("Library", ".library-screen"), ("Settings", ".settings-screen"),
                              ("Home", ".home-screen"), ("Library", ".library-screen")]:
            app.nav(label)
            app.driver.wait_css(screen)
        app.type_search("a photo of a warm room")
        app.driver.wait_for(lambda: any(call["command"] == "search_text" for call in app.recorded_calls()), 60,
                            "the text search to be answered")
        summary = app.summary()
        app.shot("indexing-large-library")
        self.assertLess(summary["indexed"], count, "indexing had ended before the window was used")
        app.driver.wait_for(lambda: app.summary()["indexed"] == count, 600, "every photo to be indexed")

        calls = app.recorded_calls()
        self.assertEqual([call for call in calls if not call["ok"]], [])
        answered = {call["command"] for call in calls}
        self.assertLessEqual({"app_get_initial_state", "library_list_assets", "search_text"}, answered)
        self.assertNotIn(b"database is locked", app.driver.log_path.read_bytes())
        self.assertEqual(app.summary()["errors"], 0)

    # Every way a document may try to reach the native side; each try that gets through records a
    # recent search named after the document and the way, so a call that succeeded shows in the
    # catalogue even when the document cannot report. The document reports what it saw to its
    # parent when it can.
    INVOKE_ATTEMPTS = """
      const record = (query) => ({ queryText: query, searchType: 'text', resultCount: 0 });
      const tries = {};
      const attempt = async (way, call) => {
        try { await call(); tries[way] = 'invoked'; } catch (e) { tries[way] = String(e); }
      };
      await attempt('bridge', () => window.quistal.invoke('history_record_recent_search', record(NAME + '-bridge')));
      await attempt('handler', async () => {
        const reply = JSON.parse(await window.webkit.messageHandlers.quistal.postMessage(JSON.stringify({
          kind: 'invoke', command: 'history_record_recent_search', args: JSON.stringify(record(NAME + '-handler')) })));
        if (!reply.ok) throw reply.error;
      });
      await attempt('parent', () => parent.quistal.invoke('history_record_recent_search', record(NAME + '-parent')));
      if (parent !== window) parent.postMessage({ name: NAME, tries }, '*');
      return tries;"""

    def open_own_document_without_policy(self, app):
        """Opens one of the page's own script files as the window's document: a document of the
        page's origin, with the bridge but without the page's content policy."""
        script = app.driver.execute("return document.querySelector('script[type=module][src]').src;")
        self.assertTrue(script.startswith("quistal://localhost/"), script)
        app.driver.get(script)
        app.driver.wait_for(lambda: app.driver.execute(
            "return document.readyState === 'complete' && !!window.quistal && !!document.body;"),
            what="the script file as the window's document")
        self.assertEqual(app.driver.execute("return document.querySelectorAll('meta[http-equiv]').length;"), 0)

    def recent_search_texts(self, app):
        return {search.get("queryText") for search in app.invoke("history_list_recent_searches", {"limit": 100})}

    def test_frames_of_other_origins_in_an_own_document_cannot_invoke(self):
        app = self.start(models=False)
        attempts = lambda name: f"(async () => {{ const NAME = {name!r}; {self.INVOKE_ATTEMPTS} }})();"
        html = lambda name: f"<!doctype html><title>{name}</title><script>{attempts(name)}</script>"
        (app.photos / "framed.html").write_text(html("asset-html"))
        (app.photos / "framed.svg").write_text(
            '<svg xmlns="http://www.w3.org/2000/svg" width="10" height="10">'
            f'<script><![CDATA[{attempts("asset-svg")}]]></script></svg>')
        self.open_own_document_without_policy(app)
        # Without a content policy this document may fetch from the asset scheme: what keeps the
        # frames below out can only be the shell itself.
        self.assertEqual(app.driver.call("return (await fetch(window.quistal.fileSrc(args[0]))).status;",
                                         str(app.photos / "oak-chair.png")), 200)
        frames = {
            "asset-html": {"src": app.driver.execute("return window.quistal.fileSrc(arguments[0]);",
                                                     str(app.photos / "framed.html"))},
            "asset-svg": {"src": app.driver.execute("return window.quistal.fileSrc(arguments[0]);",
                                                    str(app.photos / "framed.svg"))},
            "data-page": {"src": "data:text/html," + urllib.parse.quote(html("data-page"))},
            "srcdoc-page": {"srcdoc": html("srcdoc-page")},
        }
        app.driver.execute("""
          window.__framed = {};
          addEventListener('message', (event) => { window.__framed[event.data.name] = event.data.tries; });
          for (const [name, attributes] of Object.entries(arguments[0])) {
            const frame = document.createElement('iframe');
            frame.name = name;
            Object.assign(frame, attributes);
            document.body.append(frame);
          }""", frames)
        log = lambda: app.driver.log_path.read_bytes()
        refused = {
            "asset-html": b"navigation to asset://localhost/",
            "asset-svg": b"navigation to asset://localhost/",
            "data-page": b"navigation to data:text/html",
            "srcdoc-page": b"navigation to about:srcdoc",
        }
        for name, refusal in refused.items():
            # Each frame either reports what its tries met, or its navigation is refused.
            app.driver.wait_for(lambda: name in app.driver.execute("return window.__framed;") or refusal in log(),
                                30, f"the frame {name}")
        reports = app.driver.execute("return window.__framed;")
        for name, tries in reports.items():
            self.assertNotIn("invoked", tries.values(), f"{name}: {tries}")
        self.assertEqual({text for text in self.recent_search_texts(app) if text.split("-")[0] in
                          ("asset", "data", "srcdoc")}, set())
        # The same tries from the document itself get through: the check above can see a call.
        top = app.driver.call(f"const NAME = 'own-document'; {self.INVOKE_ATTEMPTS}")
        self.assertEqual(top, {"bridge": "invoked", "handler": "invoked", "parent": "invoked"})
        self.assertLessEqual({"own-document-bridge", "own-document-handler", "own-document-parent"},
                             self.recent_search_texts(app))

    def test_language_switch_shows_chinese_texts(self):
        app = self.start()
        app.click("Close setup")
        app.nav("Settings")
        app.click("简体中文")
        app.driver.wait_text("首页")
        self.assertIn("设置", app.driver.page_text())
        app.shot("settings-zh-CN")
        app.driver.refresh()
        app.wait_for_page()
        app.driver.wait_text("首页")

    def test_quitting_leaves_every_commit_in_the_catalogue_file(self):
        # The listing reads on a connection kept for the catalogue; quitting closes it once the
        # commands and runs are over, so the write-ahead log goes into the catalogue file and is
        # removed. A copy of that file alone (a backup, a move to another machine) holds what was
        # committed after a listing.
        app = self.start(models=False)
        app.invoke("library_list_assets", {"limit": 10, "offset": 0})
        app.invoke("history_record_recent_search",
                   {"queryText": "after-listing", "searchType": "text", "resultCount": 0})
        catalogue = app.data_dir / "holvenirai.sqlite3"
        self.assertTrue(catalogue.with_name(catalogue.name + "-wal").exists())
        app.quit_through_window()
        self.assertEqual(sorted(path.name for path in app.data_dir.glob("holvenirai.sqlite3*")),
                         ["holvenirai.sqlite3"])
        copy = app.root / "copy.sqlite3"
        shutil.copy(catalogue, copy)
        reader = sqlite3.connect(copy)
        self.addCleanup(reader.close)
        searches = [row[0] for row in reader.execute("SELECT query_text FROM recent_searches")]
        self.assertEqual(searches, ["after-listing"])


class StartupFailures(unittest.TestCase):
    """The process ends with exit code 101 and its message when it cannot start."""

    def run_app(self, env):
        return subprocess.run([CONFIG.app], env=env, capture_output=True, text=True, timeout=60)

    def test_each_failure_ends_the_process_with_its_message(self):
        root = pathlib.Path(tempfile.mkdtemp(prefix="quistal-e2e-startup-"))
        self.addCleanup(shutil.rmtree, root, True)
        not_a_folder = root / "file"
        not_a_folder.write_text("x")
        base = {key: value for key, value in os.environ.items()
                if key not in ("HOME", "XDG_DATA_HOME", "DISPLAY", "WAYLAND_DISPLAY")}
        display = {"DISPLAY": os.environ["DISPLAY"]}
        cases = [
            ({**base, "HOME": str(root)}, "failed to run Quistal: "),
            ({**base, **display, "HOME": str(root), "XDG_DATA_HOME": str(not_a_folder)},
             "Failed to setup app: "),
            ({**base, **display}, "Failed to setup app: "),
        ]
        causes = ["", "failed to initialize database: ", "failed to resolve app data dir: "]
        for (env, message), cause in zip(cases, causes):
            with self.subTest(message=message, cause=cause):
                result = self.run_app(env)
                self.assertEqual(result.returncode, 101, result.stderr)
                last = result.stderr.strip().splitlines()[-1]
                self.assertTrue(last.startswith(message), last)
                self.assertIn(cause, last)


def quistal_windows():
    """How many top-level windows on the display are titled Quistal."""
    tree = subprocess.run(["xwininfo", "-root", "-children"], capture_output=True, text=True, check=True).stdout
    return sum(1 for line in tree.splitlines() if '"Quistal"' in line)


class OneProcessPerDataFolder(unittest.TestCase):
    """A second start on the data folder of a running window never opens a window of its own."""

    def start_first(self, bus_address):
        session = AppSession(CONFIG.app, CONFIG.artifacts, self._testMethodName.removeprefix("test_"), None,
                             env_overrides={"DBUS_SESSION_BUS_ADDRESS": bus_address})
        self.addCleanup(session.close)
        return session

    def start_again(self, app, program=None, args=()):
        return subprocess.run([program or CONFIG.app, *args], env=app.env, stdin=subprocess.DEVNULL,
                              capture_output=True, text=True, timeout=60)

    def private_bus(self):
        """A session bus of the test's own, never the user's; it ends with the test."""
        artifacts = pathlib.Path(CONFIG.artifacts)
        artifacts.mkdir(parents=True, exist_ok=True)
        log = open(artifacts / f"{self._testMethodName.removeprefix('test_')}-bus.log", "wb")
        daemon = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1"],
                                  stdout=subprocess.PIPE, stderr=log, text=True)

        def stop():
            daemon.terminate()
            daemon.wait(10)
            daemon.stdout.close()
            log.close()
        self.addCleanup(stop)
        return daemon.stdout.readline().strip()

    def test_a_second_start_brings_the_running_window_to_the_front(self):
        app = self.start_first(self.private_bus())
        windows = quistal_windows()
        self.assertGreaterEqual(windows, 1)
        second = self.start_again(app)
        self.assertEqual(second.returncode, 0, second.stderr)
        self.assertIn("already running on this data folder", second.stderr)
        app.driver.wait_for(lambda: b"a second start on this data folder brought this window to the front"
                            in app.driver.log_path.read_bytes(), what="the running window to be presented")
        self.assertEqual(quistal_windows(), windows)
        self.assertIn("sourceFolders", app.invoke("app_get_initial_state"))

    def test_without_a_session_bus_a_second_start_ends_with_the_reason(self):
        no_bus = pathlib.Path(tempfile.mkdtemp(prefix="quistal-e2e-no-bus-"))
        self.addCleanup(shutil.rmtree, no_bus, True)
        app = self.start_first(f"unix:path={no_bus / 'bus'}")
        windows = quistal_windows()
        in_use = re.escape(str(app.data_dir.resolve())) + r" is in use by another Quistal process \(pid \d+\)"
        second = self.start_again(app)
        self.assertEqual(second.returncode, 101, second.stderr)
        self.assertRegex(second.stderr.strip().splitlines()[-1],
                         "^Failed to setup app: failed to lock data folder: " + in_use + "$")
        self.assertEqual(quistal_windows(), windows)
        # The headless driver is refused the same folder.
        invoke = self.start_again(app, pathlib.Path(CONFIG.app).parent / "quistal-invoke",
                                  ["--data-dir", str(app.data_dir)])
        self.assertEqual(invoke.returncode, 1, invoke.stderr)
        self.assertRegex(invoke.stderr.strip(), "^failed to lock data folder: " + in_use + "$")
        self.assertIn("sourceFolders", app.invoke("app_get_initial_state"))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--app", required=True)
    parser.add_argument("--models", required=True)
    parser.add_argument("--artifacts", required=True)
    known, rest = parser.parse_known_args()
    CONFIG.__dict__.update(vars(known))
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
