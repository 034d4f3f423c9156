"""End-to-end tests of the real application in its window, driven through WebKitWebDriver.

  xvfb-run -a python3 tests/e2e/e2e_test.py --app build/src/app/quistal \\
      --models build/test-models --artifacts build/e2e-artifacts [unittest options]

Each test starts the application with a fresh home and data folder; a screenshot of each screen
it reaches is written to the artifacts folder."""
import argparse
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import unittest

from app_session import AppSession
from fixtures import write_png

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
        # Three photos get thumbnails; the corrupt file never does.
        app.driver.wait_for(lambda: len(app.loaded_thumbnails()) == 3, 60, "three thumbnails")
        for src in app.loaded_thumbnails():
            self.assertTrue(src.startswith("asset://localhost/"), src)
            self.assertIn("thumbnails", src.replace("%2F", "/"))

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
        app.click("Search by image")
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

        app.click("Reprocess", ".error-row")
        # Reprocessing fails again: the row comes back with the same file.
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

        app.nav("Library")
        app.driver.wait_css(".library-results")
        seen = set()

        def scroll_to_end():
            # The grid may render only the cards near the visible part: collect them on the way.
            # A wheel movement of most of a screen, as the user's: the page scrolls by it and asks
            # for more near the end.
            seen.update(app.driver.execute("""
              const results = document.querySelector('.library-results');
              results.dispatchEvent(new WheelEvent('wheel', { deltaY: results.clientHeight * 0.8, cancelable: true }));
              return [...document.querySelectorAll('.asset-card')].map((card) => card.dataset.assetId);"""))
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
        # Scripts of the page cannot read local files at all.
        with self.assertRaises(Exception):
            app.driver.call("return (await fetch(window.quistal.fileSrc(args[0]))).status;",
                            str(app.data_dir / "holvenirai.sqlite3"))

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
