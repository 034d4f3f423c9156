// The `asset` scheme's requests served off the main thread.
//
// Everything that touches the disk (making the path canonical, the scope check, opening and
// checking the one descriptor, reading a byte range) runs on a worker thread of GIO's pool, so a
// slow or busy disk never holds up the window; the answer is then handed to WebKit from the main
// loop. A whole file is answered as a stream that WebKit reads without holding up the main loop.
// A reduced rendering (asset_rendering.h) is made on the threads of a RenderingQueue, newest
// first, shared by the asks of one URL, kept for a while, and not made at all once the page
// that asked for it has gone. The decisions themselves are those of asset_scope.h, unchanged.
//
// Threads: `serve_asset_request` on the main thread (WebKit's scheme handler); it returns before
// the request is answered.
#pragma once

#include <webkit2/webkit2.h>

#include <memory>

#include "platform/webshell/asset_scope.h"
#include "platform/webshell/rendering_queue.h"

namespace quistal::webshell {

// Starts answering `request`; `scope` is shared with the worker, so it may outlive the caller.
// A rendering goes to `renderings`, which must outlive it (its owner's end drops what is left),
// for the page `page` names.
void serve_asset_request(WebKitURISchemeRequest* request, std::shared_ptr<const AssetScope> scope,
                         RenderingQueue& renderings, PageTicket page);

}  // namespace quistal::webshell
