/// @brief Shared checks of the fuzz targets: invariants of loaded profiles and routing replays.
#pragma once

#include <cmath>        // std::isfinite
#include <cstdint>      // std::uint8_t, std::uint32_t
#include <cstdio>       // std::fprintf
#include <cstdlib>      // std::abort
#include <cstring>      // std::memcmp
#include <stdexcept>    // std::invalid_argument
#include <string>       // std::string
#include <string_view>  // std::string_view
#include <variant>      // std::visit, std::holds_alternative
#include <vector>       // std::vector

#include "profile/router_profile.hpp"
#include "routing/router.hpp"

namespace zelvic::fuzz {

/// A broken invariant is a finding: report it and abort so libFuzzer keeps the input.
inline void require(bool holds, const char* what) {
  if (holds) return;
  std::fprintf(stderr, "invariant broken: %s\n", what);
  std::abort();
}

/// What every reader guarantees of a profile it returns: the precision follows metadata.dtype
/// exactly, the centre matrix has a positive shape and owns its elements, every model_id is
/// provider/model_name, and validate() either passes or reports std::invalid_argument.
inline void check_reader_guarantees(const RouterProfile& profile) {
  require(profile.is_float64() == (profile.metadata.dtype == "float64"),
          "the precision follows metadata.dtype exactly");
  std::visit(
      [](const auto& matrix) {
        require(matrix.rows > 0 && matrix.cols > 0, "a loaded matrix has a positive shape");
        require(matrix.data != nullptr, "a loaded matrix owns its elements");
      },
      profile.cluster_centers);
  for (const ModelFeatures& model : profile.models) {
    require(model.model_id == model.provider + "/" + model.model_name,
            "model_id is provider/model_name");
  }
  try {
    profile.validate();
  } catch (const std::invalid_argument&) {
  }
}

/// True when every float of the profile is finite: only such a profile can survive the JSON
/// form, which writes NaN and infinities as null.
inline bool all_finite(const RouterProfile& profile) {
  const auto finite = [](auto value) { return std::isfinite(value); };
  const ProfileMetadata& metadata = profile.metadata;
  if (!finite(metadata.silhouette_score) || !finite(metadata.routing.lambda_min) ||
      !finite(metadata.routing.lambda_max) || !finite(metadata.routing.default_cost_preference)) {
    return false;
  }
  for (const ModelFeatures& model : profile.models) {
    if (!finite(model.cost_per_1m_input_tokens) || !finite(model.cost_per_1m_output_tokens)) {
      return false;
    }
    for (float rate : model.error_rates) {
      if (!finite(rate)) return false;
    }
  }
  return std::visit(
      [&](const auto& matrix) {
        for (std::size_t i = 0; i < matrix.size(); ++i) {
          if (!finite(matrix.data[i])) return false;
        }
        return true;
      },
      profile.cluster_centers);
}

/// Strict UTF-8: shortest forms only, no surrogates, nothing above U+10FFFF.
inline bool valid_utf8(std::string_view text) {
  struct Form {
    std::uint8_t mask, lead;  // lead byte & mask == lead
    std::size_t length;
    std::uint32_t lowest;  // smallest code point that needs this many bytes
  };
  static constexpr Form forms[] = {{0xe0, 0xc0, 2, 0x80}, {0xf0, 0xe0, 3, 0x800},
                                   {0xf8, 0xf0, 4, 0x10000}};
  std::size_t i = 0;
  while (i < text.size()) {
    const auto first = static_cast<std::uint8_t>(text[i]);
    if (first < 0x80) {
      ++i;
      continue;
    }
    const Form* form = nullptr;
    for (const Form& candidate : forms) {
      if ((first & candidate.mask) == candidate.lead) form = &candidate;
    }
    if (form == nullptr || text.size() - i < form->length) return false;
    std::uint32_t code = first & static_cast<std::uint8_t>(~form->mask);
    for (std::size_t k = 1; k < form->length; ++k) {
      const auto next = static_cast<std::uint8_t>(text[i + k]);
      if ((next & 0xc0) != 0x80) return false;
      code = (code << 6) | (next & 0x3fu);
    }
    if (code < form->lowest || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff)) {
      return false;
    }
    i += form->length;
  }
  return true;
}

/// True when the JSON writer can serialise every string of the profile.
inline bool all_utf8(const RouterProfile& profile) {
  const ProfileMetadata& metadata = profile.metadata;
  if (!valid_utf8(metadata.embedding_model) || !valid_utf8(metadata.dtype) ||
      !valid_utf8(metadata.clustering.algorithm) ||
      !valid_utf8(metadata.clustering.normalization_strategy)) {
    return false;
  }
  for (const ModelFeatures& model : profile.models) {
    if (!valid_utf8(model.provider) || !valid_utf8(model.model_name)) return false;
  }
  return true;
}

/// The routing answers a profile gives for a fixed embedding: every model allowed at three cost
/// biases, and a filter naming the first model and one that does not exist.
struct RoutingReplay {
  std::vector<std::string> answers;

  friend bool operator==(const RoutingReplay&, const RoutingReplay&) = default;
};

template <typename T>
RoutingReplay replay_typed(RouterProfile profile) {
  auto built = RouterT<T>::from_profile(std::move(profile));
  require(built.has_value(), "a validated profile builds a router");
  const RouterT<T>& router = built.value();
  std::vector<T> embedding(static_cast<std::size_t>(router.embedding_dim()));
  for (std::size_t j = 0; j < embedding.size(); ++j) {
    embedding[j] = static_cast<T>(static_cast<int>(j % 7) - 3) * T(0.25);
  }
  std::vector<std::vector<std::string>> filters = {{}};
  if (!router.profile().models.empty()) {
    filters.push_back({router.profile().models.front().model_id, "missing/model"});
  }
  RoutingReplay replay;
  for (const auto& filter : filters) {
    for (float bias : {0.0f, 0.5f, 1.0f}) {
      const RouteResponseT<T> response =
          router.route(embedding.data(), embedding.size(), bias, filter);
      std::string answer = response.selected_model + "|" + std::to_string(response.cluster_id);
      // The distance bit for bit, so that a NaN compares equal to the same NaN.
      answer.append(reinterpret_cast<const char*>(&response.cluster_distance), sizeof(T));
      for (const std::string& alternative : response.alternatives) answer += "|" + alternative;
      replay.answers.push_back(std::move(answer));
    }
  }
  return replay;
}

/// Routes with a router built from a copy of `profile`, which must have passed validate().
inline RoutingReplay replay_routing(const RouterProfile& profile) {
  if (profile.is_float64()) return replay_typed<double>(profile);
  return replay_typed<float>(profile);
}

}  // namespace zelvic::fuzz
