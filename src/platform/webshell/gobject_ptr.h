// An owning pointer for GObject-derived instances: drops its reference when it goes.
#pragma once

#include <glib-object.h>

#include <memory>

namespace quistal::webshell {

struct GObjectUnref {
    void operator()(gpointer object) const {
        if (object != nullptr) g_object_unref(object);
    }
};

template <typename T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

}  // namespace quistal::webshell
