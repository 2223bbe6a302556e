// The formatter against Qt's printf-style formatting on a typical log line:
// the price of taking every argument as typed data.
#include "StringFormat.h"

#include <QString>

#include <benchmark/benchmark.h>

namespace {

void BM_StringWithFormat(benchmark::State& state) {
    const QString name = QStringLiteral("MacBook Pro 扬声器");
    for (auto _ : state) {
        QString s = StringWithFormat("热插拔：接入设备 %@（源 %s / 汇 %s）rate=%.1f ch=%u", name,
                                     "是", "否", 48000.0, 2u);
        benchmark::DoNotOptimize(s);
    }
}
BENCHMARK(BM_StringWithFormat);

void BM_QStringAsprintf(benchmark::State& state) {
    const QByteArray name = QStringLiteral("MacBook Pro 扬声器").toUtf8();
    for (auto _ : state) {
        QString s = QString::asprintf("热插拔：接入设备 %s（源 %s / 汇 %s）rate=%.1f ch=%u",
                                      name.constData(), "是", "否", 48000.0, 2u);
        benchmark::DoNotOptimize(s);
    }
}
BENCHMARK(BM_QStringAsprintf);

} // namespace
