// The web proxy of the launcher's connections, as the `proxy` setting or the environment names it
// (modules::proxy), in the two forms the launcher needs: the choice for the certificate check and a
// QNetworkProxy for every request of a QNetworkAccessManager.
#pragma once

#include <QNetworkProxy>
#include <QUrl>
#include <string>
#include <string_view>

#include "modules/proxy.h"

class QNetworkAccessManager;
class QUrl;

namespace autorun {

// The route to `host` (a name or address, without port) for a URL of `url_scheme` ("https" or
// "http"), from the `proxy` setting and this process's environment, read anew at each call.
[[nodiscard]] modules::proxy::choice proxy_choice(std::string_view url_scheme, const std::string& host);

// The Qt form of a route: NoProxy when direct, so that neither Qt's application proxy nor its own
// reading of the environment applies; HttpProxy for http://, Socks5Proxy for socks5:// and
// socks5h://, with the proxy's user and password. An invalid route gives a proxy that Qt can use
// for nothing: the request fails ("No suitable proxy found") and never goes direct.
[[nodiscard]] QNetworkProxy qt_proxy(const modules::proxy::choice& route);

// Whether a request for `url` leaves through a proxy.
[[nodiscard]] bool through_proxy(const QUrl& url);

// The first half of the ERROR for an invalid route: names the setting or variable, never its value
// (which may carry a password).
[[nodiscard]] std::string invalid_proxy_text(const modules::proxy::choice& route);

// The proxy for a request to `url`.
[[nodiscard]] QNetworkProxy proxy_for_url(const QUrl& url);

// Every request of `manager` from now on takes proxy_for_url of its URL.
void route_through_proxy(QNetworkAccessManager& manager);

}  // namespace autorun
