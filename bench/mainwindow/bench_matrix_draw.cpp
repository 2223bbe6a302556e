// Drawing the routing matrix of 64 source and 64 sink channels: a full
// render of the cached picture (every visible cell asks the controller up to
// seven questions) against an ordinary redraw that copies the picture and
// draws the overlays. Once over a window-sized visible region inside a
// scroll view, once with the whole grid visible. Compare the times with
// the 0.1 s meter period, at which the main window redraws.
#include "EngineController.h"
#include "MatrixView.h"
#include "MicrophoneAuthorization.h"
#include "UserDefaults.h"
#include "WidgetTestSupport.h"
#include "kp_hal_backend.h"
#include "kp_hal_sim.h"

#include <QScrollArea>
#include <QScrollBar>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <string>

namespace {

// The counts multiply per side: 8 devices with 8 input and 8 output channels each give 64 sources
// and 64 sinks, so 4096 cells.
constexpr int kDevices = 8;
constexpr int kChannels = 8; // 8 x 8 = 64 endpoints on each side

// Builds one simulated interface at 48000 Hz with 512-frame buffers. A direction with a channel
// count of 0 gets no stream at all, rather than a stream without channels.
kp::hal::SimDeviceConfig device(const std::string& uid, uint32_t inputs, uint32_t outputs) {
    using namespace kp::hal;
    SimDeviceConfig c;
    c.description.uid = uid;
    c.description.name = "Interface " + uid;
    c.description.nominalRate = 48000;
    c.description.bufferFrames = 512;
    if (inputs > 0) {
        c.description.streams.push_back(
            {kAudioObjectPropertyScopeInput, inputs, makePhysicalFormat(48000, inputs, 32, true)});
    }
    if (outputs > 0) {
        c.description.streams.push_back({kAudioObjectPropertyScopeOutput, outputs,
                                         makePhysicalFormat(48000, outputs, 32, true)});
    }
    return c;
}

// One controller with 64 x 64 channel endpoints and a mix of cell states.
struct LargeMatrix {
    LargeMatrix() {
        ::setenv("KP_TEST_SHM_PREFIX", "kpbenchmatrix", 1);
        widgetTestApplication();
        kp::hal::SimulatedBackend::Options o;
        o.manual = true;
        o.watchFile = false;
        std::vector<kp::hal::SimDeviceConfig> devices;
        for (int d = 0; d < kDevices; ++d) {
            devices.push_back(device(std::to_string(10 + d), kChannels, kChannels));
        }
        o.devices = std::move(devices);
        std::vector<std::unique_ptr<kp::hal::Backend>> list;
        list.push_back(std::make_unique<kp::hal::SimulatedBackend>(std::move(o)));
        // The simulated devices have to be installed before the controller is created and started,
        // because its endpoints come from them.
        kp::hal::setBackends(std::move(list));
        EngineControllerDependencies deps;
        // The settings file lies in the temporary directory, so a run neither reads nor changes a
        // user's own settings.
        deps.defaults = std::make_shared<UserDefaults>(dir.filePath(QStringLiteral("d.json")));
        deps.microphone = std::make_shared<FakeMicrophoneAuthorization>();
        deps.createAppCapture = false;
        controller = EngineController::create(deps);
        controller->start();
        controller->setAllSourcesExpanded(true);
        controller->setAllSinksExpanded(true);
        // The smaller side bounds the loop, so that i is a valid index on both sides.
        const int n = std::min(controller->sourceEndpointCount(), controller->sinkEndpointCount());
        for (int i = 0; i < n; ++i) {
            if (i % 3 == 0) {
                controller->setRoute(i, i); // exclusive
            } else {
                controller->addSummingInput(i, i);
                // The second index is shifted by 5 and wraps at n, so it stays in range: with n =
                // 64, i = 61 gives 66 % 64 = 2.
                controller->addSummingInput(i, (i + 5) % n);
                controller->setGain(0.5f, i, i);
            }
        }
    }
    ~LargeMatrix() {
        // The order matters: the controller is stopped and released before the backends it runs on
        // are replaced by an empty list.
        controller->stop();
        controller.reset();
        std::vector<std::unique_ptr<kp::hal::Backend>> none;
        kp::hal::setBackends(std::move(none));
    }
    QTemporaryDir dir;
    std::shared_ptr<EngineController> controller;
};

// Built on first use and shared by the four benchmarks. The call comes before the timed loop, so
// the set-up cost is not measured.
LargeMatrix& matrix() {
    static LargeMatrix m;
    return m;
}

void drawLoop(benchmark::State& state, bool invalidate, bool inScrollView) {
    auto& m = matrix();
    QScrollArea area;
    auto* view = new MatrixView;
    view->setEngine(m.controller);
    view->updateContentSize();
    QWidget* target = view;
    std::unique_ptr<MatrixView> owned;
    if (inScrollView) {
        // The scroll area takes ownership of the view here. In the other branch nothing else would
        // delete it, so the unique pointer does.
        area.setWidget(view);
        area.resize(1000, 700);
        area.show();
        // A scroll bar clamps its value to its range, and the range follows from the layout, so
        // the area is sized and shown before it is scrolled.
        area.horizontalScrollBar()->setValue(400);
        area.verticalScrollBar()->setValue(300);
        target = area.viewport();
    } else {
        owned.reset(view);
    }
    view->mouseMovedTo({view->sinkColumnX(20) + 12, view->rowY(20) + 12}); // a hover overlay
    // The image has the size of the target: the viewport in a scroll view, otherwise the whole
    // grid.
    QImage image(target->size(), QImage::Format_ARGB32_Premultiplied);
    // An untimed first draw fills the cache. The count is read after it, so the cached runs do not
    // include that first render.
    target->render(&image);
    const uint64_t before = view->renderCount();
    for (auto _ : state) {
        if (invalidate) {
            // Dropping the cache before each draw forces the full render; without this call the
            // loop measures the copy and the overlays.
            view->invalidateCache();
        }
        target->render(&image);
        benchmark::DoNotOptimize(image.constBits());
    }
    // A total over the loop, not a rate. It shows whether a run did what its name says: about one
    // render per iteration with invalidation, about none without.
    state.counters["renders"] = double(view->renderCount() - before);
    state.counters["cells"] =
        double(m.controller->sourceEndpointCount()) * double(m.controller->sinkEndpointCount());
}

void BM_MatrixFullRender_Visible(benchmark::State& s) {
    drawLoop(s, true, true);
}
void BM_MatrixCachedDraw_Visible(benchmark::State& s) {
    drawLoop(s, false, true);
}
void BM_MatrixFullRender_Whole(benchmark::State& s) {
    drawLoop(s, true, false);
}
void BM_MatrixCachedDraw_Whole(benchmark::State& s) {
    drawLoop(s, false, false);
}

// Times are in milliseconds, so the 0.1 s period reads as 100.
BENCHMARK(BM_MatrixFullRender_Visible)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MatrixCachedDraw_Visible)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MatrixFullRender_Whole)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MatrixCachedDraw_Whole)->Unit(benchmark::kMillisecond);

} // namespace
