#include "autorun/network_proxy.h"

#include <QNetworkAccessManager>
#include <QNetworkProxyFactory>
#include <QNetworkProxyQuery>
#include <QUrl>

#include "modules/settings.h"

namespace autorun {

namespace {

// Asked by Qt for each request the manager sends; a new factory per manager, which owns it.
class route_factory final : public QNetworkProxyFactory {
public:
    QList<QNetworkProxy> queryProxy(const QNetworkProxyQuery& query) override {
        if (query.url().isValid() && !query.url().host().isEmpty()) {
            return {proxy_for_url(query.url())};
        }
        QUrl target;
        target.setScheme(query.protocolTag());
        target.setHost(query.peerHostName());
        return {proxy_for_url(target)};
    }
};

}  // namespace

modules::proxy::choice proxy_choice(std::string_view url_scheme, const std::string& host) {
    return modules::proxy::choose(modules::settings::current().proxy, url_scheme, host, modules::proxy::from_process());
}

std::string invalid_proxy_text(const modules::proxy::choice& route) {
    return "Invalid proxy in " + route.source + ": not an http://, socks5:// or socks5h:// URL";
}

QNetworkProxy qt_proxy(const modules::proxy::choice& route) {
    using route_kind = modules::proxy::choice::route;
    if (route.how == route_kind::direct) {
        return QNetworkProxy(QNetworkProxy::NoProxy);
    }
    if (route.how == route_kind::invalid || !route.proxy) {
        // Neither a tunnel nor a caching proxy: Qt refuses the request instead of sending it.
        QNetworkProxy unusable(QNetworkProxy::HttpProxy, QStringLiteral("invalid.invalid"), 1);
        unusable.setCapabilities({});
        return unusable;
    }
    const modules::proxy::proxy_url& via = *route.proxy;
    const bool socks = via.scheme != modules::proxy::scheme::http;
    QNetworkProxy proxy(socks ? QNetworkProxy::Socks5Proxy : QNetworkProxy::HttpProxy, QString::fromStdString(via.host),
                        static_cast<quint16>(via.port));
    if (via.scheme == modules::proxy::scheme::socks5) {
        // socks5:// resolves the server's name here and gives the proxy the address; socks5h://
        // (Qt's default for SOCKS5) leaves the name to the proxy.
        proxy.setCapabilities(proxy.capabilities() & ~QNetworkProxy::HostNameLookupCapability);
    }
    if (via.user) {
        proxy.setUser(QString::fromStdString(*via.user));
        proxy.setPassword(QString::fromStdString(via.password.value_or(std::string())));
    }
    return proxy;
}

QNetworkProxy proxy_for_url(const QUrl& url) {
    QString scheme = url.scheme().toLower();
    // Qt's early connections (connectToHostEncrypted) ask for "preconnect-https".
    if (scheme.startsWith(QLatin1String("preconnect-"))) {
        scheme = scheme.mid(static_cast<qsizetype>(std::string_view("preconnect-").size()));
    }
    return qt_proxy(proxy_choice(scheme.toStdString(), url.host().toStdString()));
}

bool through_proxy(const QUrl& url) {
    return proxy_for_url(url).type() != QNetworkProxy::NoProxy;
}

void route_through_proxy(QNetworkAccessManager& manager) {
    manager.setProxyFactory(new route_factory);  // owned by the manager
}

}  // namespace autorun
