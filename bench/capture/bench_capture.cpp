// Display capture of a 1920x1080 Xvfb screen into pool samples beside a plain MIT-SHM grab loop
// (the floor), and the microphone path's latency from a write into the virtual microphone to the
// captured sample. Each benchmark starts its own servers.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <xcb/shm.h>

#include <time.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <thread>

#include "ostrel/capture/audio.hpp"
#include "ostrel/capture/screen.hpp"
#include "ostrel/capture/x11.hpp"
#include "pulse.hpp"
#include "xvfb.hpp"

namespace {

using namespace ostrel::capture;
namespace async = ostrel::async;
namespace sample = ostrel::sample;

double process_cpu_ms() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
}

// CPU time of another process (the X server), from /proc.
double process_cpu_ms(pid_t pid) {
  std::FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
  if (!f) return 0;
  char buf[1024] = {};
  const size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  // After the command name in parentheses: state, then 10 fields, then utime and stime.
  const char* p = std::strrchr(buf, ')');
  if (!p || n == 0) return 0;
  unsigned long long utime = 0, stime = 0;
  if (std::sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime, &stime) != 2) return 0;
  return double(utime + stime) * 1e3 / double(sysconf(_SC_CLK_TCK));
}

SharedPool pool() {
  ostrel::shared_pool::SharedPoolConfig config;
  config.scope = "capturebench" + std::to_string(getpid());
  config.reuse_delay_ms = 0;
  return ostrel::shared_pool::shared_pool_producer_new(config);
}

// The floor: xcb_shm_get_image of the whole root into one segment, nothing else.
void BM_ShmGetImageFloor(benchmark::State& state) {
  auto server = testing::XvfbServer::start();
  if (!server) return state.SkipWithError("Xvfb is not installed");
  auto conn = x11::Connection::open();
  xcb_connection_t* c = (*conn)->get();
  const size_t bytes = 1920 * 1080 * 4;
  const int id = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
  void* addr = shmat(id, nullptr, 0);
  const uint32_t seg = xcb_generate_id(c);
  xcb_shm_attach(c, seg, uint32_t(id), 0);
  shmctl(id, IPC_RMID, nullptr);
  const double cpu0 = process_cpu_ms(), server0 = process_cpu_ms(server->pid());
  for (auto _ : state) {
    auto* r = xcb_shm_get_image_reply(c, xcb_shm_get_image(c, (*conn)->root(), 0, 0, 1920, 1080, ~0u,
                                                           XCB_IMAGE_FORMAT_Z_PIXMAP, seg, 0), nullptr);
    benchmark::DoNotOptimize(static_cast<volatile uint8_t*>(addr)[bytes - 1]);
    std::free(r);
  }
  const double client = process_cpu_ms() - cpu0, x_server = process_cpu_ms(server->pid()) - server0;
  const double frames = double(state.iterations());
  state.counters["fps"] = benchmark::Counter(frames, benchmark::Counter::kIsRate);
  state.counters["cpu_ms_per_frame"] = (client + x_server) / frames;  // client plus X server
  state.counters["client_ms_per_frame"] = client / frames;
  state.counters["server_ms_per_frame"] = x_server / frames;
  xcb_shm_detach(c, seg);
  shmdt(addr);
}
BENCHMARK(BM_ShmGetImageFloor)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

// A session capturing the whole display, as a recording does; one iteration is one delivered
// sample. Each iteration changes 16 x 16 pixels of the screen (one small fill, negligible for
// both processes) so that a frame is due. The CPU per frame counts this process (the session's
// thread, the pool, the receiver) and the X server, as the floor above does; the goal is at most
// 1.5 x the floor's.
void BM_DisplayCaptureIntoPool(benchmark::State& state) {
  auto server = testing::XvfbServer::start();
  if (!server) return state.SkipWithError("Xvfb is not installed");
  auto sources = list_screen_sources();
  async::Broadcast<CapturePacket> screens(4);
  async::Broadcast<CaptureErrorPacket> errors(8);
  auto session = ScreenCaptureSession::create({sources->front(), std::nullopt, 1000}, {sample::VideoPixelFormat::BGRA}, false, pool(),
                                              screens.sender, errors.sender);
  if (!session) return state.SkipWithError(session.error().message.c_str());
  testing::Painter painter;
  (void)(*session)->start();
  (void)screens.receiver.blocking_recv();
  const double cpu0 = process_cpu_ms(), server0 = process_cpu_ms(server->pid());
  uint32_t i = 0;
  for (auto _ : state) {
    ++i;
    painter.fill(painter.root(), int16_t(i % 1900), 0, 16, 16, i * 2654435761u);
    auto packet = screens.receiver.blocking_recv();
    if (!packet && !packet.error().is_lagged()) return state.SkipWithError("the session ended");
    if (packet) benchmark::DoNotOptimize(packet->sample.video()->lock().planes[0].data[0]);
  }
  const double client = process_cpu_ms() - cpu0, x_server = process_cpu_ms(server->pid()) - server0;
  const double frames = double(state.iterations());
  state.counters["fps"] = benchmark::Counter(frames, benchmark::Counter::kIsRate);
  state.counters["cpu_ms_per_frame"] = (client + x_server) / frames;  // client plus X server
  state.counters["client_ms_per_frame"] = client / frames;
  state.counters["server_ms_per_frame"] = x_server / frames;
}
BENCHMARK(BM_DisplayCaptureIntoPool)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

// From the write of a loud burst into the sink behind the virtual microphone to the first
// captured packet that holds it.
void BM_MicrophoneLatency(benchmark::State& state) {
  auto server = testing::PulseServer::start();
  if (!server || !server->running()) return state.SkipWithError("pulseaudio is not available");
  auto mics = list_microphones();
  SharedSource mic;
  for (const auto& m : *mics) {
    if (m->id() == "ci_mic") mic = m;
  }
  async::Broadcast<CapturePacket> audio(64);
  async::Broadcast<CaptureErrorPacket> errors(8);
  auto session = AudioCaptureSession::create(AudioCaptureSession::Kind::Microphone, mic, false, pool(), audio.sender,
                                             errors.sender);
  if (!session) return state.SkipWithError(session.error().message.c_str());
  (void)(*session)->start();
  pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, 48000, 2};
  pa_buffer_attr attr{uint32_t(-1), 48000 * 8 * 10 / 1000, uint32_t(-1), uint32_t(-1), uint32_t(-1)};  // 10 ms
  int err = 0;
  pa_simple* out = pa_simple_new(nullptr, "bench", PA_STREAM_PLAYBACK, "ci_tone", "burst", &spec, nullptr, &attr, &err);
  std::vector<float> silence(480 * 2, 0.0f), burst(480 * 2, 0.8f);
  double total_ms = 0;
  for (auto _ : state) {
    for (int i = 0; i < 5; ++i) pa_simple_write(out, silence.data(), silence.size() * 4, &err);
    pa_simple_drain(out, &err);
    while (audio.receiver.try_recv() || audio.receiver.len()) {
    }
    const auto t0 = std::chrono::steady_clock::now();
    pa_simple_write(out, burst.data(), burst.size() * 4, &err);
    for (;;) {
      auto p = audio.receiver.blocking_recv();
      if (!p) continue;
      auto data = std::get<1>(p->sample.value)->data();
      bool loud = false;
      for (float v : data) loud = loud || std::fabs(v) > 0.5f;
      if (loud) break;
    }
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    total_ms += ms;
    state.SetIterationTime(ms / 1e3);
  }
  state.counters["latency_ms"] = total_ms / double(state.iterations());
  pa_simple_free(out);
}
BENCHMARK(BM_MicrophoneLatency)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(30);

}  // namespace

BENCHMARK_MAIN();
