// Test-only: a self-signed certificate for 127.0.0.1 and localhost with its
// key (P-256, valid until 2126), for tests that serve or dial wss on
// loopback. Never used outside tests.
#pragma once

#include <string_view>

namespace vox::standin::testing {

inline constexpr std::string_view kLoopbackCert = R"(-----BEGIN CERTIFICATE-----
MIIBmzCCAUGgAwIBAgIUV/yAej9YK1yacBJN9oRlI/lJ9WYwCgYIKoZIzj0EAwIw
FDESMBAGA1UEAwwJbG9jYWxob3N0MCAXDTI2MTIxNDEzNDczMVoYDzIxMjYxMTIw
MTM0NzMxWjAUMRIwEAYDVQQDDAlsb2NhbGhvc3QwWTATBgcqhkjOPQIBBggqhkjO
PQMBBwNCAASrDWE6s7AO3a89WxPdyzP/gY4TcGu/d60ZT/jIiDaMML9WtTtK551c
DeATkN3JVjcTJXCN7792D2hrKw9ijUnNo28wbTAdBgNVHQ4EFgQU0FSBGR1fvLWv
NrLyJUZJkJFTVGAwHwYDVR0jBBgwFoAU0FSBGR1fvLWvNrLyJUZJkJFTVGAwDwYD
VR0TAQH/BAUwAwEB/zAaBgNVHREEEzARhwR/AAABgglsb2NhbGhvc3QwCgYIKoZI
zj0EAwIDSAAwRQIhAK+KaiCd+jn1cQMXgw7fBa16LAawunLvDPTFRgvk8pSXAiA9
3WaV2bNBTVSrO+cdeWXlQ+g6uPoRcsgpWcv/HmU+PQ==
-----END CERTIFICATE-----
)";
inline constexpr std::string_view kLoopbackKey = R"(-----BEGIN PRIVATE KEY-----
MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQgcBfFrMfrvc9T3oiq
1O4jEdfDxcQH3ePEDQSjiBLpVpuhRANCAASrDWE6s7AO3a89WxPdyzP/gY4TcGu/
d60ZT/jIiDaMML9WtTtK551cDeATkN3JVjcTJXCN7792D2hrKw9ijUnN
-----END PRIVATE KEY-----
)";

}  // namespace vox::standin::testing
