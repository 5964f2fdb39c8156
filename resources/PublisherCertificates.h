#pragma once

namespace resources {

// The publisher certificates the program trusts for signed downloads, as PEM
// text (one or more certificates). Compiled from resources/certificates/.
const char* PublisherCertificatesPem();

} // namespace resources
