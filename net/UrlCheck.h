#pragma once

#include <string_view>

// Whether a text is an absolute http or https URL with a host, as the URL
// parser of the transport reads it. Downloads are only started for such URLs.
bool IsValidHttpUrl(std::string_view url);
