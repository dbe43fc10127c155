/*
 * Builds the host's update service and points the controller's update-check and upgrade-now hooks
 * at it; the caller owns the returned service.
 */
#include "host/host_updates.h"

#include "core/async.h"
#include "host/host_controller.h"
#include "maintenance/update_service.h"

#include <QPointer>

std::unique_ptr<UpdateService> makeHostUpdates(HostController& controller, QString fallbackUrl) {
    // QPointers let each callback outlive its target: a dead controller yields the fallback URL,
    // and a dead service turns the hooks into no-ops.
    const QPointer<HostController> host(&controller);
    auto service = std::make_unique<UpdateService>(controller.clock(), [host, fallbackUrl] {
        const QString url = host ? host->model().serverUrl : QString();
        return url.isEmpty() ? fallbackUrl : url;
    });
    const QPointer<UpdateService> updates(service.get());
    controller.setUpdateCheck([updates] {
        if (updates) detach(updates->_checkUpdate());
    });
    controller.setUpgradeNow([updates](HostController::UpgradeResult onResult) {
        if (updates) detach(updates->upgradeNow(std::move(onResult)));
    });
    return service;
}
