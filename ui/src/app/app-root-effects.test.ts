import { act } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import type { BackendEvent, InitialAppState } from '../api/types';
import { settle, startAppRoot } from '../testing/app-root-harness';
import { deferred, type FakeBridge } from '../testing/fake-bridge';
import {
  assets,
  errorItem,
  folder,
  initialState,
  runSummary,
  runtimeStatus,
  summary,
} from '../testing/fixtures';

function progress(event: BackendEvent) {
  return event.type === 'job_error' ? 'indexing://error' : 'indexing://progress';
}

async function startWith(initial: Partial<InitialAppState>) {
  const app = await startAppRoot(initial);
  const emit = async (event: BackendEvent) => {
    act(() => app.bridge.emit(progress(event), event));
    await settle();
  };
  return { ...app, emit };
}

const scanning = {
  sourceFolders: [folder('a', { status: 'ready' }), folder('b', { status: 'paused' }), folder('c')],
  indexingSummary: summary({ discovered: 50, indexed: 10, pending: 40, isPaused: true }),
};

describe('event table', () => {
  it('scan_progress marks its folder indexing with the file count and unpauses', async () => {
    const app = await startWith(scanning);
    await app.emit({ type: 'scan_progress', discovered: 12345, totalDiscovered: 12400, libraryId: 'b' });
    expect(app.state().folders[1]).toMatchObject({
      discovered: 12345,
      sizeLabel: '12,345 files',
      status: 'indexing',
    });
    expect(app.state().folders[0]!.status).toBe('ready');
    expect(app.state().summary.isPaused).toBe(false);
  });

  it('scan_completed takes the event\'s folders and summary and lists again', async () => {
    const app = await startWith(scanning);
    app.bridge.on('search_image', assets(1)).on('library_list_assets', assets(7));
    await app.run(() => app.actions().imageSearch('/r.png'));
    app.bridge.clearCalls();
    await app.emit({
      type: 'scan_completed',
      sourceFolders: [folder('z')],
      indexingSummary: summary({ discovered: 50, indexed: 12 }),
    });
    expect(app.state().folders.map((f) => f.id)).toEqual(['z']);
    expect(app.state().summary.indexed).toBe(12);
    expect(app.state().imageSearchPath).toBeNull();
    expect(app.state().assets).toHaveLength(7);
    expect(app.bridge.argsOf('library_list_assets')[0]).toEqual({ limit: 120, offset: 0 });
    expect(app.bridge.commands()).toContain('history_list_recent_searches');
  });

  it('scan_completed keeps a text search matching its query instead of listing everything', async () => {
    const app = await startWith(scanning);
    app.bridge.on('search_text', assets(3, 'oak')).on('library_list_assets', assets(7));
    await app.run(() => app.actions().textSearch('oak'));
    await app.emit({ type: 'scan_completed', sourceFolders: scanning.sourceFolders, indexingSummary: scanning.indexingSummary });
    expect(app.state().assets.map((a) => a.id)).toEqual(assets(3, 'oak').map((a) => a.id));
    expect(app.state().query).toBe('oak');
  });

  it('scan_status_changed moves the scanning folders and the paused flag', async () => {
    const app = await startWith({
      ...scanning,
      sourceFolders: [folder('a', { status: 'indexing' }), folder('b', { status: 'paused' }), folder('c', { status: 'error' })],
    });
    await app.emit({ type: 'scan_status_changed', status: 'paused', isPaused: true });
    expect(app.state().folders.map((f) => f.status)).toEqual(['paused', 'paused', 'error']);
    expect(app.state().summary.isPaused).toBe(true);
  });

  it('thumbnail_progress only raises the counts and refreshes errors once failures show', async () => {
    const app = await startWith({ ...scanning, indexingSummary: summary({ discovered: 50, thumbnails: 30, errors: 4 }) });
    app.bridge.clearCalls();
    await app.emit({ type: 'thumbnail_progress', completed: 25, failed: 0 });
    expect(app.state().summary).toMatchObject({ thumbnails: 30, errors: 4 });
    await app.emit({ type: 'thumbnail_progress', completed: 50, failed: 6 });
    expect(app.state().summary).toMatchObject({ thumbnails: 50, errors: 6 });
    expect(app.bridge.countOf('errors_list')).toBe(0);
    await settle(250);
    expect(app.bridge.argsOf('errors_list')).toEqual([{ limit: 100 }]);
  });

  it('embedding_progress moves indexed and pending by what completed since last seen', async () => {
    const app = await startWith({ ...scanning, indexingSummary: summary({ discovered: 100, indexed: 10, pending: 90 }) });
    // The catalogue's answer would replace the adjusted counts; here it is slow to come.
    app.bridge.on('app_get_initial_state', () => new Promise(() => undefined));
    const event = (completed: number, failed: number): BackendEvent => ({
      type: 'embedding_progress', attempted: completed + failed, completed, failed, skipped: 0,
      searchable: completed, modelProfileId: 'siglip2_base',
    });
    await app.emit(event(32, 0));
    await app.emit(event(32, 1));
    await app.emit(event(64, 1));
    expect(app.state().summary).toMatchObject({ indexed: 74, pending: 26 });
    expect(app.state().embeddingBusy).toBe(true);
    expect(app.state().embeddingRun).toEqual(
      runSummary({ attempted: 65, completed: 64, failed: 1, status: 'running', reason: null }),
    );
    // A count that goes back (a new run the page did not see start) moves nothing.
    await app.emit(event(10, 0));
    expect(app.state().summary).toMatchObject({ indexed: 74, pending: 26 });
  });

  it('embedding_progress refreshes the error list at most once per 250 ms as failures rise', async () => {
    const app = await startWith({ ...scanning, indexingSummary: summary({ discovered: 100, pending: 100 }) });
    app.bridge.on('app_get_initial_state', () => new Promise(() => undefined));
    const failing = (failed: number): BackendEvent => ({
      type: 'embedding_progress', attempted: failed, completed: 0, failed, skipped: 0,
      searchable: 0, modelProfileId: null,
    });
    // The first event marks the run busy, which restarts the polling with a poll of its own.
    await app.emit(failing(0));
    app.bridge.clearCalls();
    for (let failed = 1; failed <= 5; failed += 1) {
      await app.emit(failing(failed));
      await settle(50);
    }
    expect(app.bridge.countOf('errors_list')).toBe(1);
    await app.emit(failing(5));
    await settle(250);
    expect(app.bridge.countOf('errors_list')).toBe(1);
    await app.emit(failing(6));
    await settle(250);
    expect(app.bridge.countOf('errors_list')).toBe(2);
  });

  it('embedding_status_changed keeps the counters and follows the status', async () => {
    const app = await startWith(scanning);
    await app.emit({ type: 'embedding_status_changed', status: 'paused', isPaused: true });
    expect(app.state().embeddingRun).toEqual(
      runSummary({ modelProfileId: null, status: 'paused' }),
    );
    expect(app.state().embeddingBusy).toBe(true);
    await app.emit({ type: 'embedding_status_changed', status: 'cancelled', isPaused: false });
    expect(app.state().embeddingBusy).toBe(false);
  });

  it('embedding_completed shows the summary, then reads the state and the runtime again', async () => {
    const app = await startWith({ ...scanning, indexingSummary: summary({ discovered: 100, indexed: 10, pending: 90 }) });
    app.bridge
      .on('app_get_initial_state', initialState({ ...scanning, indexingSummary: summary({ discovered: 100, indexed: 100 }) }))
      .on('models_probe_runtime', runtimeStatus(true))
      .on('library_list_assets', assets(4));
    app.bridge.clearCalls();
    const done = runSummary({ attempted: 90, completed: 90, status: 'completed' });
    act(() => app.bridge.emit('indexing://progress', { type: 'embedding_completed', summary: done }));
    expect(app.state().embeddingRun).toEqual(done);
    expect(app.state().embeddingBusy).toBe(false);
    expect(app.state().summary).toMatchObject({ indexed: 100, pending: 0 });
    await settle();
    expect(app.bridge.commands().slice(0, 2)).toEqual(['app_get_initial_state', 'models_probe_runtime']);
    expect(app.state().runtimeStatus?.available).toBe(true);
    expect(app.state().assets).toHaveLength(4);
  });

  it('job_error raises the error count at once; the next poll sets the catalogue\'s count', async () => {
    const app = await startWith({ ...scanning, indexingSummary: summary({ discovered: 50, errors: 2 }) });
    await app.emit({ type: 'job_error', jobId: 'scan', assetId: null, error: 'disk gone' });
    expect(app.state().summary.errors).toBe(3);
    await settle(2000);
    expect(app.state().summary.errors).toBe(2);
  });

  it('ignores payloads that are no events, and handles the next event as usual', async () => {
    const app = await startWith({ ...scanning, indexingSummary: summary({ discovered: 50, errors: 2 }) });
    const before = app.state();
    for (const payload of [null, undefined, 'scan_completed', 42, {}, { type: 7 }]) {
      for (const channel of ['indexing://progress', 'indexing://error', 'library://changed']) {
        act(() => app.bridge.emit(channel, payload));
      }
    }
    await settle();
    expect(app.state()).toBe(before);
    await app.emit({ type: 'job_error', jobId: 'scan', assetId: null, error: 'disk gone' });
    expect(app.state().summary.errors).toBe(3);
  });

  it('ignores events it does not know', async () => {
    const app = await startWith(scanning);
    const before = app.state();
    act(() => app.bridge.emit('library://changed', { type: 'library_renamed' }));
    await settle();
    expect(app.state()).toBe(before);
  });
});

describe('polling', () => {
  it('polls at once and every 2 s while work remains, and stops with it', async () => {
    const app = await startAppRoot({
      sourceFolders: [folder('a')],
      indexingSummary: summary({ discovered: 10, pending: 4 }),
    });
    expect(app.bridge.countOf('app_get_initial_state')).toBe(2);
    await settle(1999);
    expect(app.bridge.countOf('app_get_initial_state')).toBe(2);
    await settle(1);
    expect(app.bridge.countOf('app_get_initial_state')).toBe(3);
    expect(app.bridge.argsOf('errors_list').at(-1)).toEqual({ limit: 100 });
    app.bridge.on('app_get_initial_state', initialState({
      sourceFolders: [folder('a')],
      indexingSummary: summary({ discovered: 10, indexed: 10 }),
    }));
    await settle(2000);
    const calls = app.bridge.countOf('app_get_initial_state');
    await settle(10_000);
    expect(app.bridge.countOf('app_get_initial_state')).toBe(calls);
  });

  it('does not poll while the onboarding dialog is open', async () => {
    const app = await startAppRoot({ indexingSummary: summary({ errors: 1 }) });
    expect(app.state().onboardingOpen).toBe(true);
    const calls = app.bridge.countOf('app_get_initial_state');
    await settle(6000);
    expect(app.bridge.countOf('app_get_initial_state')).toBe(calls);
    act(() => app.actions().closeOnboarding());
    await settle();
    expect(app.bridge.countOf('app_get_initial_state')).toBe(calls + 1);
  });

  it('drops an answer that arrives after the polling stopped, and ignores failures', async () => {
    const app = await startAppRoot({
      sourceFolders: [folder('a')],
      indexingSummary: summary({ discovered: 10, pending: 4 }),
    });
    const late = deferred<unknown>();
    app.bridge.on('app_get_initial_state', () => late.promise);
    await settle(2000);
    act(() => app.actions().openOnboarding());
    late.resolve(initialState({ sourceFolders: [folder('late')], indexingSummary: summary({ pending: 4 }) }));
    await settle();
    expect(app.state().folders.map((f) => f.id)).toEqual(['a']);
    app.bridge.on('app_get_initial_state', () => {
      throw 'busy';
    });
    act(() => app.actions().closeOnboarding());
    await settle(4000);
    expect(app.state().folders.map((f) => f.id)).toEqual(['a']);
  });
});

describe('automatic embedding run', () => {
  const pendingWork = {
    sourceFolders: [folder('a')],
    indexingSummary: summary({ discovered: 10, pending: 4 }),
  };

  /** Pending images, an available runtime, and a catalogue that answers the same on every poll. */
  const startWithPendingWork = (prepare: (bridge: FakeBridge) => void = () => undefined) =>
    startAppRoot(pendingWork, (bridge) => {
      bridge.on('models_probe_runtime', runtimeStatus(true)).on('app_get_initial_state', initialState(pendingWork));
      prepare(bridge);
    });
  const failEveryStart = (bridge: FakeBridge) =>
    bridge.on('indexing_embed_missing', () => {
      throw 'database is locked';
    });

  it('starts 300 ms after pending images meet an available runtime', async () => {
    const app = await startWithPendingWork();
    await settle(299);
    expect(app.bridge.countOf('indexing_embed_missing')).toBe(0);
    await settle(1);
    expect(app.bridge.argsOf('indexing_embed_missing')).toEqual([undefined]);
    expect(app.state().embeddingBusy).toBe(true);
    expect(app.state().embeddingRun?.status).toBe('running');
  });

  it('does not start while the runtime is not available', async () => {
    const app = await startAppRoot(pendingWork);
    await settle(5000);
    expect(app.bridge.countOf('indexing_embed_missing')).toBe(0);
  });

  it('is cancelled when a condition stops holding before it fires', async () => {
    const app = await startAppRoot(pendingWork, (bridge) => bridge.on('models_probe_runtime', runtimeStatus(true)));
    await settle(200);
    act(() => app.actions().openOnboarding());
    await settle(1000);
    expect(app.bridge.countOf('indexing_embed_missing')).toBe(0);
    act(() => app.actions().closeOnboarding());
    await settle(300);
    expect(app.bridge.countOf('indexing_embed_missing')).toBe(1);
  });

  it('shows a failing start as an error run and counts the error', async () => {
    const app = await startAppRoot(pendingWork, (bridge) =>
      bridge.on('models_probe_runtime', runtimeStatus(true)).on('indexing_embed_missing', () => {
        throw 'bridge closed';
      }),
    );
    app.bridge.on('app_get_initial_state', () => new Promise(() => undefined));
    await settle(300);
    expect(app.state().embeddingRun).toEqual(
      runSummary({ failed: 1, status: 'error', reason: 'bridge closed' }),
    );
    expect(app.state().embeddingBusy).toBe(false);
    expect(app.state().summary.errors).toBe(1);
  });

  it('is not a failed run when only the reload after the start fails', async () => {
    const done = runSummary({ attempted: 4, completed: 4, status: 'completed' });
    const app = await startWithPendingWork((bridge) => bridge.on('indexing_embed_missing', done));
    app.bridge.on('app_get_initial_state', () => {
      throw 'database is locked';
    });
    await settle(300);
    expect(app.bridge.countOf('indexing_embed_missing')).toBe(1);
    expect(app.bridge.countOf('app_get_initial_state')).toBeGreaterThan(2);
    expect(app.state().embeddingRun).toEqual(done);
    expect(app.state().embeddingBusy).toBe(false);
    expect(app.state().summary.errors).toBe(0);
  });

  it('retries a failing start after 5 s, then after twice as long each time, up to 5 minutes', async () => {
    const app = await startWithPendingWork(failEveryStart);
    await settle(300);
    const startsAt: number[] = [];
    let elapsed = 0;
    let seen = app.bridge.countOf('indexing_embed_missing');
    while (elapsed < 25 * 60_000) {
      await settle(100);
      elapsed += 100;
      if (app.bridge.countOf('indexing_embed_missing') > seen) {
        seen = app.bridge.countOf('indexing_embed_missing');
        startsAt.push(elapsed);
      }
    }
    const waits = startsAt.map((at, index) => at - (startsAt[index - 1] ?? 0));
    expect(waits).toEqual([5000, 10_000, 20_000, 40_000, 80_000, 160_000, 300_000, 300_000, 300_000]);
  }, 30_000);

  it('starts at once again, after failed starts, when the counts change or a start succeeds', async () => {
    const app = await startWithPendingWork(failEveryStart);
    await settle(300);
    await settle(5000);
    expect(app.bridge.countOf('indexing_embed_missing')).toBe(2);
    // New images: the next poll brings other counts, and a start follows 300 ms later.
    app.bridge.on('app_get_initial_state', initialState({ ...pendingWork, indexingSummary: summary({ discovered: 15, pending: 9 }) }));
    await settle(2300);
    expect(app.bridge.countOf('indexing_embed_missing')).toBe(3);
    // A start that succeeds ends the backing off: after its run, the next comes 300 ms later.
    app.bridge.on('indexing_embed_missing', runSummary());
    await settle(20_000);
    expect(app.bridge.countOf('indexing_embed_missing')).toBe(4);
    act(() =>
      app.bridge.emit('indexing://progress', {
        type: 'embedding_completed',
        summary: runSummary({ attempted: 5, completed: 5, status: 'completed' }),
      }),
    );
    await settle(300);
    expect(app.bridge.countOf('indexing_embed_missing')).toBe(5);
  });

  it('backs off from runs that find nothing to embed, and starts at once when the counts change', async () => {
    // Images whose every attempt is used up stay pending; each run ends at once with
    // "retry_exhausted", and restarting it every 300 ms would load the model again and again.
    const app = await startWithPendingWork();
    await settle(300);
    expect(app.bridge.countOf('indexing_embed_missing')).toBe(1);
    const exhausted = runSummary({ skipped: 4, status: 'retry_exhausted', reason: 'Embedding retry limit has been reached for pending candidates.' });
    act(() => app.bridge.emit('indexing://progress', { type: 'embedding_completed', summary: exhausted }));
    await settle(4999);
    expect(app.bridge.countOf('indexing_embed_missing')).toBe(1);
    expect(app.state().embeddingRun).toEqual(exhausted);
    await settle(1);
    expect(app.bridge.countOf('indexing_embed_missing')).toBe(2);
    act(() => app.bridge.emit('indexing://progress', { type: 'embedding_completed', summary: exhausted }));
    await settle(9999);
    expect(app.bridge.countOf('indexing_embed_missing')).toBe(2);
    // New images arrive: the next run may find work again.
    app.bridge.on('app_get_initial_state', initialState({
      ...pendingWork,
      indexingSummary: summary({ discovered: 15, pending: 9 }),
    }));
    await settle(2300);
    expect(app.bridge.countOf('indexing_embed_missing')).toBe(3);
  });

  it('starts the next run after a run that embedded images, while images remain', async () => {
    const app = await startWithPendingWork();
    await settle(300);
    act(() =>
      app.bridge.emit('indexing://progress', {
        type: 'embedding_completed',
        summary: runSummary({ attempted: 5000, completed: 5000, status: 'completed' }),
      }),
    );
    await settle(300);
    expect(app.bridge.countOf('indexing_embed_missing')).toBe(2);
  });

  it('keeps the automatic call single while it is in flight', async () => {
    const answer = deferred<unknown>();
    const app = await startAppRoot(pendingWork, (bridge) =>
      bridge.on('models_probe_runtime', runtimeStatus(true)).on('indexing_embed_missing', () => answer.promise),
    );
    await settle(300);
    // The busy mark is dropped by a status event while the first call is still unanswered.
    act(() => app.bridge.emit('indexing://progress', { type: 'embedding_status_changed', status: 'idle', isPaused: false }));
    await settle(1000);
    expect(app.bridge.countOf('indexing_embed_missing')).toBe(1);
    answer.resolve(runSummary({ status: 'already_running' }));
    await settle();
    expect(app.state().embeddingBusy).toBe(true);
  });
});

describe('reprocessing errors', () => {
  it('counts embedding items by id or stage, else the "job:" ids given', async () => {
    const app = await startAppRoot({
      sourceFolders: [folder('a')],
      indexingSummary: summary({ discovered: 10, errors: 5, pending: 1 }),
    }, (bridge) => bridge.on('errors_list', [errorItem('error-1', { stage: 'embedding_image' }), errorItem('error-2')]).on('errors_retry', () => new Promise(() => undefined)));
    act(() => {
      void app.actions().reprocessErrors(['error-1', 'error-2']);
    });
    expect(app.state().summary).toMatchObject({ errors: 3, pending: 2 });
    act(() => {
      void app.actions().reprocessErrors(['job:embedding:x', 'job:embedding:y', 'thumbnail:z']);
    });
    expect(app.state().summary).toMatchObject({ errors: 0, pending: 4 });
  });
});
