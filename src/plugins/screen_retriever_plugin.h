// ScreenRetrieverPlugin: the screen-information plug-in's channels as its
// macOS implementation serves them: the pointer's position, the primary
// display and every display, each with its size and the part windows may
// use; and, to a listener, each display added or taken away. Main queue
// only.
#pragma once

#include "engine/encodable_value.h"
#include "engine/plugin_registrar.h"

namespace zen {

class Screens;
struct ScreenDescription;

inline constexpr char kScreenRetrieverChannel[] =
    "dev.leanflutter.plugins/screen_retriever";
inline constexpr char kScreenRetrieverEventChannel[] =
    "dev.leanflutter.plugins/screen_retriever_event";

class ScreenRetrieverPlugin final {
 public:
  static void registerWithRegistrar(engine::PluginRegistrar& registrar,
                                    Screens& screens);

  // A display as the package reads one.
  static engine::EncodableMap displayMap(const ScreenDescription& screen);
};

}  // namespace zen
