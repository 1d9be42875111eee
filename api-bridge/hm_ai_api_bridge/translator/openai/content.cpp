/*
 * Maps OpenAI content parts to universal blocks and back. Decoding picks a block by the part's
 * type and keeps details without a field of their own, such as "file_id", in the block's
 * extensions; encoding writes those extensions back. The image type passed to the encoder also
 * selects the dialect, and with it the layout of image and file parts. A part that fits no block
 * is kept as raw JSON in an Unknown block, which the encoder tries to read back as a part. All
 * functions are stateless.
 */
#include "hm_ai_api_bridge/translator/openai/content.hpp"

#include "hm_ai_api_bridge/translator/common.hpp"

#include "common/error.hpp"

namespace hm_ai_api_bridge::translator::openai {

namespace um = universal::model;
namespace oa = schema::openai;
using json::Map;
using json::Raw;
using json::Value;

namespace {

// Serialises a block that has no OpenAI part of its own, so that unknown_part can carry it.
Raw tagged(const um::ContentBlock& block) { return Raw::trusted(um::to_text(block)); }

oa::OpenAiContentPart unknown_part(Raw raw) {
  oa::OpenAiContentPart part;
  part.type = "unknown";
  part.extra.insert_or_assign("raw", std::move(raw));
  return part;
}

// An object of the part's unnamed members, for parts that carry their
// payload beside "type" rather than under a member of their own.
Value extra_object(const Map& extra) {
  Value o = Value::object();
  for (const auto& [k, v] : extra) o.set(k, Value::from(v));
  return o;
}

// Null covers both a missing member and one that is no text. The pointer refers to the text inside
// `o`, so use it only while `o` lives.
const std::string* string_member(const Value& o, std::string_view key) {
  const Value* v = o.find(key);
  return v ? v->as_string() : nullptr;
}

std::optional<std::string> opt_string_member(const Value& o, std::string_view key) {
  if (const std::string* s = string_member(o, key)) return *s;
  return std::nullopt;
}

// The first of `keys` present decides; it counts only when it is a text.
std::optional<std::string> first_present_text(const Value& o, std::initializer_list<std::string_view> keys) {
  for (auto key : keys) {
    if (const Value* v = o.find(key)) {
      if (const std::string* s = v->as_string()) return *s;
      // Later keys are not tried: {"url": 5, "file_url": "x"} yields none, because "url" is
      // present.
      return std::nullopt;
    }
  }
  return std::nullopt;
}

// Handles two layouts: an image_url already parsed into its own field, and a payload found either
// under "input_image" or directly beside "type".
um::ContentBlock input_image(const oa::OpenAiContentPart& part) {
  if (part.image_url) {
    um::block::Image image;
    image.url = part.image_url->url;
    if (part.image_url->detail) image.extensions.insert_or_assign("detail", Raw::string(*part.image_url->detail));
    if (const Raw* id = part.extra.find("file_id")) image.extensions.insert_or_assign("file_id", *id);
    // Comes after the detail taken from image_url, so a "detail" beside "type" replaces it when
    // both are given.
    if (const Raw* detail = part.extra.find("detail")) image.extensions.insert_or_assign("detail", *detail);
    return image;
  }
  Value value = part.input_image ? Value::from(*part.input_image) : extra_object(part.extra);
  // A bare text is taken as the image's URL. A payload that is neither text nor object is kept raw
  // as Unknown.
  if (const std::string* s = value.as_string()) return um::block::Image{std::nullopt, *s, std::nullopt, {}};
  if (!value.is_object()) return um::block::Unknown{value.raw()};
  um::block::Image image;
  if (const Value* id = value.find("file_id")) image.extensions.insert_or_assign("file_id", id->raw());
  if (const Value* detail = value.find("detail")) image.extensions.insert_or_assign("detail", detail->raw());
  image.media_type = opt_string_member(value, "media_type");
  // Here "image_url" may be a text or an object with a text "url"; if it is neither, a plain "url"
  // member is tried.
  if (const Value* inner = value.find("image_url"); inner && inner->as_string()) {
    image.url = *inner->as_string();
  } else if (inner && inner->is_object() && string_member(*inner, "url")) {
    image.url = *string_member(*inner, "url");
  } else {
    image.url = opt_string_member(value, "url");
  }
  image.data = opt_string_member(value, "data");
  return image;
}

um::ContentBlock file_part(const oa::OpenAiContentPart& part) {
  Value value = part.file ? Value::from(*part.file) : extra_object(part.extra);
  if (!value.is_object()) return um::block::Unknown{value.raw()};
  um::block::File file;
  if (const Value* id = value.find("file_id")) file.extensions.insert_or_assign("file_id", id->raw());
  file.url = first_present_text(value, {"url", "file_url", "fileUrl"});
  file.data = first_present_text(value, {"data", "file_data", "fileData"});
  // A link may arrive in the data member, since block_to_openai_part writes a file's URL as
  // "file_data" when it has no data. This moves it back to url, unless a URL was already given.
  if (!file.url && file.data && (file.data->starts_with("http://") || file.data->starts_with("https://"))) {
    file.url = std::move(file.data);
    // Moving from an optional leaves it engaged, so without the reset the file would appear to
    // have data as well.
    file.data.reset();
  }
  file.media_type = opt_string_member(value, "media_type");
  file.filename = first_present_text(value, {"filename", "name"});
  return file;
}

// A URL wins over inline data. None means that the image has neither, for example when it is known
// only by a "file_id" extension.
std::optional<std::string> image_url_of(const um::block::Image& image) {
  if (image.url) return image.url;
  if (image.data) return content::media::openai_media_url(image.media_type, *image.data);
  return std::nullopt;
}

// Looks at the raw JSON only: a leading quote marks a text, so null or a number does not count.
bool is_text_extension(const Map& extensions, std::string_view key) {
  const Raw* v = extensions.find(key);
  return v && !v->text.empty() && v->text.front() == '"';
}

// Dereferences without a check, so call it only after is_text_extension has confirmed that the
// value is a text.
std::string text_of(const Raw& r) { return *Value::from(r).as_string(); }

}  // namespace

namespace content::decode {

std::vector<um::ContentBlock> openai_content_to_blocks(const std::optional<oa::OpenAiContent>& content) {
  std::vector<um::ContentBlock> out;
  // Absent and null content both give no blocks, whereas an empty text gives one empty Text block.
  if (!content || content->is_null()) return out;
  if (const std::string* t = content->text()) {
    out.emplace_back(um::block::Text{*t});
  } else if (const auto* parts = content->parts()) {
    out.reserve(parts->size());
    for (const auto& part : *parts) out.push_back(openai_part_to_block(part));
  } else if (const Raw* other = content->other()) {
    out.emplace_back(um::block::Unknown{*other});
  }
  return out;
}

um::ContentBlock openai_part_to_block(const oa::OpenAiContentPart& part) {
  const std::string& type = part.type;
  if (type == "text") return um::block::Text{part.text.value_or("")};
  // The member named after the type comes first, then "text", then an empty text; output_text
  // below follows the same order.
  if (type == "input_text") return um::block::Text{part.input_text ? *part.input_text : part.text.value_or("")};
  if (type == "output_text") return um::block::Text{part.output_text ? *part.output_text : part.text.value_or("")};
  // An image_url part whose image_url is missing skips this case and ends as Unknown at the
  // bottom.
  if (type == "image_url" && part.image_url)
    return um::block::Image{std::nullopt, part.image_url->url, std::nullopt, {}};
  if (type == "input_image") return input_image(part);
  if (type == "file" || type == "input_file") return file_part(part);
  // Serialises the whole part, type included, so that block_to_openai_part can parse it back into
  // the same shape.
  return um::block::Unknown{Raw::trusted(oa::to_text(part))};
}

}  // namespace content::decode

namespace content::encode {

// Pass "image_url" for the chat-completions layout, which nests image and file under their own
// members, or "input_image" for the responses layout, which puts them beside "type". The text type
// affects only Text blocks.
oa::OpenAiContentPart block_to_openai_part(const um::ContentBlock& block, std::string_view text_type,
                                           std::string_view image_type) {
  oa::OpenAiContentPart part;
  if (const auto* t = block.get<um::block::Text>()) {
    part.type = text_type;
    part.text = t->text;
  } else if (const auto* image = block.get<um::block::Image>()) {
    part.type = image_type;
    std::optional<std::string> url = image_url_of(*image);
    if (image_type == "image_url") {
      // The nested object is written even without a source, in which case its url is empty.
      part.image_url = oa::OpenAiImageUrl{url.value_or(""), std::nullopt, {}};
    } else {
      if (url) part.extra.insert_or_assign("image_url", Raw::string(*url));
      // Extensions go in after the URL, so one that is itself named "image_url" would replace it.
      for (const auto& [k, v] : image->extensions) part.extra.insert_or_assign(k, v);
    }
  } else if (const auto* file = block.get<um::block::File>()) {
    // A text file_id takes precedence over inline data and URL in both layouts, and then neither
    // of those is written.
    bool by_id = is_text_extension(file->extensions, "file_id");
    if (image_type != "input_image") {
      part.type = "file";
      Value o = Value::object();
      if (file->filename) o.set("filename", *file->filename);
      // Data comes before the URL here, and both go out as "file_data". The responses branch below
      // prefers the URL, which has its own "file_url" member there.
      if (by_id) o.set("file_id", text_of(*file->extensions.find("file_id")));
      else if (file->data) o.set("file_data", *file->data);
      else if (file->url) o.set("file_data", *file->url);
      // Fills in only keys not yet set, so extensions cannot overwrite the filename or the chosen
      // source.
      for (const auto& [k, v] : file->extensions)
        if (!o.find(k)) o.set(k, Value::from(v));
      part.file = o.raw();
    } else {
      part.type = "input_file";
      Map& extra = part.extra;
      if (by_id) {
        extra.insert_or_assign("file_id", *file->extensions.find("file_id"));
      } else if (file->url) {
        extra.insert_or_assign("file_url", Raw::string(*file->url));
      } else if (file->data) {
        if (file->filename) extra.insert_or_assign("filename", Raw::string(*file->filename));
        extra.insert_or_assign("file_data", Raw::string(*file->data));
      }
      for (const auto& [k, v] : file->extensions)
        if (!extra.find(k)) extra.insert_or_assign(k, v);
    }
  } else if (const auto* unknown = block.get<um::block::Unknown>()) {
    // Only a raw object can be a part. If it reads as one, it is returned as that part; a text, a
    // list or an object that raises an Error is wrapped by unknown_part instead.
    if (!unknown->raw.text.empty() && unknown->raw.text.front() == '{') {
      try {
        return oa::read<oa::OpenAiContentPart>(unknown->raw.text);
      } catch (const ::common::Error&) {
      }
    }
    return unknown_part(unknown->raw);
  } else {
    return unknown_part(tagged(block));
  }
  return part;
}

std::vector<oa::OpenAiContentPart> blocks_to_openai_part_array(std::span<const um::ContentBlock> blocks,
                                                               std::string_view text_type,
                                                               std::string_view image_type) {
  std::vector<oa::OpenAiContentPart> out;
  out.reserve(blocks.size());
  for (const auto& b : blocks) out.push_back(block_to_openai_part(b, text_type, image_type));
  return out;
}

// Joins the texts with an empty line between them, so "a", a blank text and "b" give "a\n\nb".
// Other block kinds add nothing. None, rather than an empty text, tells the caller that there was
// nothing to say.
std::optional<std::string> blocks_to_plain_text(std::span<const um::ContentBlock> blocks) {
  std::string out;
  bool any = false;
  auto add = [&](const std::string& text) {
    if (common::is_blank(text)) return;
    if (any) out += "\n\n";
    out += text;
    any = true;
  };
  for (const auto& b : blocks) {
    if (const auto* t = b.get<um::block::Text>()) {
      add(t->text);
    } else if (const auto* u = b.get<um::block::Unknown>()) {
      Value v = Value::from(u->raw);
      // An Unknown block counts only if its raw JSON is itself a text; objects and lists are
      // passed over.
      if (const std::string* s = v.as_string()) add(*s);
    }
  }
  if (!any) return std::nullopt;
  return out;
}

// Output parts have a narrower mapping than input parts: Text becomes output_text, Unknown is
// restored where possible, and other blocks, images and files included, are wrapped as unknown
// parts in serialised form.
oa::OpenAiContentPart block_to_openai_response_output_part(const um::ContentBlock& block) {
  if (const auto* t = block.get<um::block::Text>()) {
    oa::OpenAiContentPart part;
    part.type = "output_text";
    part.text = t->text;
    // The responses endpoints' type of an output text part requires it.
    part.extra.insert_or_assign("annotations", Raw::trusted("[]"));
    return part;
  }
  if (block.get<um::block::Unknown>()) return block_to_openai_part(block, "output_text", "input_image");
  return unknown_part(tagged(block));
}

}  // namespace content::encode

namespace content::media {

// With the type "image/png" and the data "QUJD" this gives "data:image/png;base64,QUJD". The
// prefix test comes first so that a complete URL is not wrapped a second time.
std::string openai_media_url(const std::optional<std::string>& media_type, const std::string& data) {
  if (data.starts_with("data:") || data.starts_with("http://") || data.starts_with("https://")) return data;
  if (media_type) return "data:" + *media_type + ";base64," + data;
  // Without a media type no data URL can be labelled, so the bare data is returned as it is.
  return data;
}

}  // namespace content::media

namespace reasoning {

// Takes its argument by value so that effort and extras can be moved out. A reasoning object
// without an effort still yields a config, which keeps it distinct from no reasoning at all.
std::optional<um::ReasoningConfig> reasoning_from_openai(std::optional<oa::OpenAiReasoning> reasoning) {
  if (!reasoning) return std::nullopt;
  um::ReasoningConfig config;
  config.effort = std::move(reasoning->effort);
  config.extensions = std::move(reasoning->extra);
  return config;
}

}  // namespace reasoning

}  // namespace hm_ai_api_bridge::translator::openai
