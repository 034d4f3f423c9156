// Every record the native core hands to the page, in one include.
#pragma once

#include "domain/app_records.h"      // IWYU pragma: export
#include "domain/history_records.h"  // IWYU pragma: export
#include "domain/library_records.h"  // IWYU pragma: export
#include "domain/model_records.h"    // IWYU pragma: export
