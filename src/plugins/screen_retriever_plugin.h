// ScreenRetrieverPlugin: the screen-information plug-in's channel as its
// macOS implementation serves it: the pointer's position, the primary
// display and every display, each with its size and the part windows may
// use. Main queue only.
#pragma once

#include "engine/encodable_value.h"
#include "engine/plugin_registrar.h"

namespace zen {

class Screens;
struct ScreenDescription;

inline constexpr char kScreenRetrieverChannel[] =
    "dev.leanflutter.plugins/screen_retriever";

class ScreenRetrieverPlugin final {
 public:
  static void registerWithRegistrar(engine::PluginRegistrar& registrar,
                                    const Screens& screens);

  // A display as the package reads one.
  static engine::EncodableMap displayMap(const ScreenDescription& screen);
};

}  // namespace zen
