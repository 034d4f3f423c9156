import { describe, expect, it } from 'vitest';
import { applyInitialRoute, resolveInitialRoute } from './routing';

describe('routing', () => {
  it.each([
    ['/', '', '', true, { view: 'app', replaceWith: '/app' }],
    ['/index.html', '?x=1', '#top', true, { view: 'app', replaceWith: '/app?x=1#top' }],
    ['/app', '', '', true, { view: 'app', replaceWith: null }],
    ['/app/library', '', '', true, { view: 'app', replaceWith: null }],
    ['/application', '', '', true, { view: 'landing', replaceWith: null }],
    ['/', '', '', false, { view: 'landing', replaceWith: null }],
    ['/app', '', '', false, { view: 'app', replaceWith: null }],
  ])('%s%s%s inside the shell: %s', (pathname, search, hash, inside, route) => {
    expect(resolveInitialRoute({ pathname, search, hash }, inside)).toEqual(route);
  });

  it('replaces "/" by "/app" in the history without a reload, keeping query and fragment', () => {
    window.history.replaceState(null, '', '/?lang=en#results');
    const lengthBefore = window.history.length;
    expect(applyInitialRoute(window, true)).toBe('app');
    expect(window.location.pathname).toBe('/app');
    expect(window.location.search).toBe('?lang=en');
    expect(window.location.hash).toBe('#results');
    expect(window.history.length).toBe(lengthBefore);
  });
});
