// Which view the page shows, decided once when the script starts.

export type PageView = 'app' | 'landing';

export interface InitialRoute {
  view: PageView;
  /** The address to put in place of the current one (no reload), or null. */
  replaceWith: string | null;
}

interface PageLocation {
  pathname: string;
  search: string;
  hash: string;
}

export function resolveInitialRoute(location: PageLocation, insideShell: boolean): InitialRoute {
  if (insideShell && (location.pathname === '/' || location.pathname === '/index.html')) {
    return { view: 'app', replaceWith: `/app${location.search}${location.hash}` };
  }
  const isApp = location.pathname === '/app' || location.pathname.startsWith('/app/');
  return { view: isApp ? 'app' : 'landing', replaceWith: null };
}

/** Applies the route to the browser's history and answers the view to render. */
export function applyInitialRoute(win: Window, insideShell: boolean): PageView {
  const route = resolveInitialRoute(win.location, insideShell);
  if (route.replaceWith !== null) {
    win.history.replaceState(win.history.state, '', route.replaceWith);
  }
  return route.view;
}
