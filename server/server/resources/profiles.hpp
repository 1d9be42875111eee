#pragma once

// The model profile routes: the launch options, the summaries the
// dashboards show, one profile in full (its credentials masked for anyone
// but the local dashboard), create, replace, delete and reorder.

#include "common/profiles/schema.hpp"
#include "common/record.hpp"
#include "server/api_types.hpp"
#include "server/http/request.hpp"

#include <boost/asio/awaitable.hpp>

namespace server::resources::profiles {

// A profile without its id: the body of create and replace. Its JSON form is
// the profile's members but "id", as an object or in that order as an array.
struct ModelProfileDraft {
  common::profiles::schema::ProfileDef profile;
};
void read_record(const common::record::Value& v, ModelProfileDraft& out);
// The same fields, with `record_name` in the reader's error texts.
void read_profile_draft(const common::record::Value& v, common::profiles::schema::ProfileDef& out,
                        std::string_view record_name);

// One profile as the dashboards list it, from the profile and the provider
// catalog.
api_types::ModelProfileSummary model_profile_summary(const common::profiles::schema::ProfileDef& profile);

boost::asio::awaitable<http::Reply> list_profiles_handler();
boost::asio::awaitable<http::Reply> list_model_profiles_handler(http::Request& request);
boost::asio::awaitable<http::Reply> create_model_profile_handler(http::Request& request);
boost::asio::awaitable<http::Reply> reorder_model_profiles_handler(http::Request& request);
boost::asio::awaitable<http::Reply> get_model_profile_handler(http::Request& request);
boost::asio::awaitable<http::Reply> update_model_profile_handler(http::Request& request);
boost::asio::awaitable<http::Reply> delete_model_profile_handler(http::Request& request);

}  // namespace server::resources::profiles
