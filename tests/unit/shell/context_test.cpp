/*
 * Checks build_context_on_thread. From config text, an asset set and icon bytes, it returns a
 * context holding the parsed config, the same asset set pointer and the icon. Malformed JSON,
 * assets without /index.html, or a null asset set each throw std::runtime_error.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "app/run.h"
#include "build_config.h"
#include "utils/fsutil.h"

namespace {

// A single zero byte serves as every asset's content; only the asset paths matter here.
const unsigned char kDoc[] = {0};
const app::AssetEntry kWithDocument[] = {{"/index.html", kDoc, 1}};
const app::AssetEntry kWithoutDocument[] = {{"/main.js", kDoc, 1}};

TEST(Context, BuiltOnItsOwnThreadFromTheEmbeddedConfiguration) {
  std::string config = utils::read_file(std::filesystem::path(APP_SOURCE_DIR) / "config" / "app.json").value();
  app::AssetSet assets{kWithDocument, 1, nullptr, 0};
  app::AppContext ctx = app::build_context_on_thread({config, &assets, "png"});
  EXPECT_EQ(ctx.config.identifier, "com.orvantis.vuzozuzer");
  EXPECT_EQ(ctx.assets, &assets);
  EXPECT_EQ(ctx.window_icon_png, "png");

  EXPECT_THROW(app::build_context_on_thread({"{", &assets, "png"}), std::runtime_error);
  app::AssetSet no_document{kWithoutDocument, 1, nullptr, 0};
  EXPECT_THROW(app::build_context_on_thread({config, &no_document, "png"}), std::runtime_error);
  EXPECT_THROW(app::build_context_on_thread({config, nullptr, "png"}), std::runtime_error);
}

}  // namespace
