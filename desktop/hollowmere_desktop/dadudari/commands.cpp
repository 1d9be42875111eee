#include "hollowmere_desktop/dadudari/commands.hpp"

#include "common/error.hpp"
#include "hollowmere_desktop/dadudari/plan.hpp"

#include <fmt/format.h>

namespace hollowmere_desktop::dadudari {

namespace {

using commands::Answer;
using common::Json;

Manifest load(const CommandContext& context) {
  return context.manifest_text ? load_manifest_text(*context.manifest_text) : load_manifest();
}

Answer manifest_command(const CommandContext& context, const Json&) {
  try {
    return Answer::result(manifest_summary(load(context)));
  } catch (const common::Error& e) {
    return Answer::error(e.message());
  }
}

Answer plan_command(const CommandContext& context, const Json& args) {
  DadudariChoices choices;
  try {
    choices = DadudariChoices::from_command(args.at("choices"));
  } catch (const std::exception& e) {
    return Answer::error(fmt::format("invalid args `choices` for command `dadudari_plan`: {}", e.what()));
  }
  try {
    const Manifest manifest = load(context);
    return Answer::result(plan_json(plan_from_manifest(manifest, choices, context.platform)));
  } catch (const common::Error& e) {
    return Answer::error(e.message());
  }
}

}  // namespace

LoopCommandBody loop_command(std::string_view name) {
  if (name == "dadudari_manifest") return manifest_command;
  if (name == "dadudari_plan") return plan_command;
  return nullptr;
}

}  // namespace hollowmere_desktop::dadudari
