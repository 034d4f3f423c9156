// A stand-in for the shell's `window.quistal`, installed before the page's own script runs, so
// that the built page can be judged in WebKit without the native core. It holds a small
// catalogue of 300 images (or as many as the page address's "images" parameter asks for), each
// with a thumbnail that the page server draws; the checks steer it through `window.standIn`.
(() => {
  'use strict';

  const folders = [
    { id: 'lib-projects', name: 'Projects', path: '/home/dana/Projects', sizeLabel: '180 files', selected: true, status: 'ready', discovered: 180, indexed: 180 },
    { id: 'lib-materials', name: 'Materials', path: '/home/dana/Materials', sizeLabel: '120 files', selected: true, status: 'ready', discovered: 120, indexed: 120 },
  ];
  const size = Number(new URLSearchParams(location.search).get('images') ?? 300);
  const summary = { discovered: size, thumbnails: size, indexed: size, pending: 0, errors: 0, priorityStrategy: 'Recent projects first', isPaused: false };
  const kinds = ['room', 'wood', 'marble', 'lamp', 'chair', 'rug'];

  function asset(prefix, index, score) {
    const fileName = `${prefix}-${String(index).padStart(3, '0')}.jpg`;
    return {
      id: `${prefix}-${index}`,
      fileName,
      kind: kinds[index % kinds.length],
      tags: index % 3 === 0 ? ['warm', 'natural'] : [],
      matchScore: score,
      path: `/home/dana/Projects/${fileName}`,
      modelProfileId: 'siglip2_base',
      thumbnailPath: `/thumbnails/${prefix}-${index}.png`,
    };
  }
  const catalogue = Array.from({ length: size }, (_, index) => asset('image', index, 0));
  const matches = (prefix, count) => Array.from({ length: count }, (_, index) => asset(prefix, index, 1 - index / 1000));

  const calls = [];
  const listeners = new Map();
  const dragDropHandlers = new Set();

  const commands = {
    app_get_initial_state: () => ({
      sourceFolders: folders,
      indexingSummary: summary,
      modelProfiles: [{ id: 'siglip2_base', providerType: 'onnx', modelName: 'google/siglip2-base-patch16-224', modelVersion: 'v1', displayName: 'SigLIP2 Base', role: 'default', modalities: ['image', 'text'], enabledByDefault: true, embeddingDim: 768, licenseSummary: 'Apache-2.0', status: 'ready' }],
      scenarioRoutes: [],
      runtimeProviders: [{ id: 'cpu', label: 'CPU', available: true }],
      selectedDefaultProfileId: 'siglip2_base',
      selectedRuntimeProviderId: 'cpu',
      databaseStatus: { appDataDir: '/home/dana/.local/share/app.quistal.desktop', sqlitePath: '/home/dana/.local/share/app.quistal.desktop/holvenirai.sqlite3', thumbnailsDir: '/home/dana/.local/share/app.quistal.desktop/thumbnails', modelsDir: '/home/dana/.local/share/app.quistal.desktop/models', vectorStoreDir: '/home/dana/.local/share/app.quistal.desktop/vectors', appliedMigrations: ['0001_initial'] },
    }),
    models_probe_runtime: () => ({ selectedProfileId: 'siglip2_base', modelName: 'google/siglip2-base-patch16-224', runtimeProviderId: 'cpu', modelAssetsDir: '/models/siglip2_base', available: true, status: 'ready', reason: 'ready', embeddingDim: 768, requiredFiles: [], missingFiles: [] }),
    library_list_assets: ({ limit = 120, offset = 0 }) => catalogue.slice(offset, offset + limit),
    search_text: ({ query, limit = 120, offset = 0 }) =>
      matches(String(query).trim().replace(/\W+/g, '_'), 150).slice(offset, offset + limit),
    search_image: ({ limit = 120 }) => matches('similar', 60).slice(0, limit),
    history_list_recent_searches: () => [],
    history_list_recent_asset_views: () => [],
    history_record_recent_search: (args) => ({ id: 'recent', queryText: args.queryText ?? null, searchType: args.searchType, referenceImagePath: args.referenceImagePath ?? null, resultCount: args.resultCount, lastUsedAt: '' }),
    history_record_asset_view: () => null,
    errors_list: () => [],
    indexing_embed_missing: () => ({ attempted: 0, completed: 0, failed: 0, skipped: 0, modelProfileId: 'siglip2_base', status: 'completed', reason: null }),
  };

  const clone = (value) => (value === undefined ? undefined : JSON.parse(JSON.stringify(value)));

  window.quistal = {
    invoke(command, args = {}) {
      const call = { command, args: clone(args), answered: false };
      calls.push(call);
      const answer = commands[command];
      if (!answer) {
        call.answered = true;
        return Promise.reject(`Command ${command} not found`);
      }
      // Answers come a moment later, as across the real bridge.
      return new Promise((resolve) =>
        setTimeout(() => {
          const value = answer(args);
          call.answered = true;
          // How many rows a listing or search answered.
          call.rows = Array.isArray(value) ? value.length : null;
          resolve(clone(value));
        }, 5),
      );
    },
    listen(channel, handler) {
      const set = listeners.get(channel) ?? new Set();
      set.add(handler);
      listeners.set(channel, set);
      return Promise.resolve(() => set.delete(handler));
    },
    dialog: {
      open: () => Promise.resolve(window.standIn.openAnswers.shift() ?? null),
      confirm: () => Promise.resolve(true),
      message: () => Promise.resolve(),
    },
    onDragDrop(handler) {
      dragDropHandlers.add(handler);
      return Promise.resolve(() => dragDropHandlers.delete(handler));
    },
    // The page server draws the thumbnails; other files are not there, as outside the scope.
    fileSrc: (path) => `/__file/${encodeURIComponent(path)}`,
    clipboard: { writeText: () => Promise.resolve() },
  };

  window.standIn = {
    calls,
    openAnswers: [],
    emit(channel, payload) {
      for (const handler of [...(listeners.get(channel) ?? [])]) {
        handler({ event: channel, payload: clone(payload) });
      }
    },
    /**
     * A scan has ended, by default one that changed nothing. `renamed` lists the ids of images
     * whose file got another name ("renamed-" before the old one); `found` images are added after
     * the others, and the summary counts them.
     */
    scanCompleted({ renamed = [], found = 0 } = {}) {
      for (const image of catalogue) {
        if (renamed.includes(image.id)) {
          image.fileName = `renamed-${image.fileName}`;
        }
      }
      for (let count = 0; count < found; count += 1) {
        catalogue.push(asset('image', catalogue.length, 0));
      }
      summary.discovered = summary.thumbnails = summary.indexed = catalogue.length;
      this.emit('indexing://progress', { type: 'scan_completed', sourceFolders: folders, indexingSummary: summary });
    },
    dragDrop(event) {
      for (const handler of [...dragDropHandlers]) {
        handler(event);
      }
    },
  };
})();
