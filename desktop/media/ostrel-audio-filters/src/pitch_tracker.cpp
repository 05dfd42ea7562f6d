/*
 * Estimates the pitch period at the newest end of a sample buffer. The signal is halved in rate
 * and whitened into half_, then searched for the lag that correlates best, first on every second
 * value and then around the two winners. The winner becomes a half-rate period, is tested against
 * its own fractions so that a multiple of the true period is not reported, and is doubled back to
 * full rate. last_period_ and last_gain_ carry over between calls and bias that test, so one
 * tracker must see the successive buffers of a single stream in order.
 */
#include "ostrel/audio_filters/pitch_tracker.hpp"

#include <algorithm>
#include <cmath>

namespace ostrel::audio_filters {

namespace {

constexpr size_t kHalf = kPitchBuffer / 2;         // 864
constexpr size_t kMaxHalfPeriod = 384;             // 768 / 2
constexpr size_t kHalfFrame = 480;                 // the target's length at half rate
constexpr size_t kFineLags = kMaxHalfPeriod - 90;  // 294

// The two lags of `c` whose normalised correlation with `y` (length n) is largest.
std::array<size_t, 2> best_lags(std::span<const float> c, std::span<const float> y, size_t n) {
  // Starting at -1 over an energy of 0 lets the first positive correlation win the
  // cross-multiplied test, which compares v / syy without dividing. If no correlation is positive,
  // lags 0 and 1 come back.
  float value[2] = {-1.0f, -1.0f};
  float energy[2] = {0.0f, 0.0f};
  std::array<size_t, 2> lag = {0, 1};
  float syy = 1.0f;
  for (size_t j = 0; j < n; ++j) syy += y[j] * y[j];
  for (size_t i = 0; i < c.size(); ++i) {
    if (c[i] > 0.0f) {
      const float v = c[i] * c[i];
      if (v * energy[1] > value[1] * syy) {
        if (v * energy[0] > value[0] * syy) {
          value[1] = value[0];
          energy[1] = energy[0];
          lag[1] = lag[0];
          value[0] = v;
          energy[0] = syy;
          lag[0] = i;
        } else {
          value[1] = v;
          energy[1] = syy;
          lag[1] = i;
        }
      }
    }
    // The energy window also slides after the last lag, so y needs c.size() + n values: 147 + 240
    // = 387 in the coarse search.
    syy += y[i + n] * y[i + n] - y[i] * y[i];
    syy = std::max(1.0f, syy);
  }
  return lag;
}

// The offset (-1, 0 or 1) of the parabola through three correlations around a peak.
int peak_offset(float cl, float cm, float cr) {
  // With cl = 0.2, cm = 1.0 and cr = 0.9, the difference 0.7 exceeds 0.7 x 0.8 = 0.56, so the
  // result is 1.
  if (cr - cl > 0.7f * (cm - cl)) return 1;
  if (cl - cr > 0.7f * (cm - cr)) return -1;
  return 0;
}

// u[j] x u[j - lag] over the 480 target values, u = h from 384 on.
float lagged(const float* u, size_t lag) {
  float s = 0.0f;
  for (size_t j = 0; j < kHalfFrame; ++j) s += u[j] * u[long(j) - long(lag)];
  return s;
}

}  // namespace

void pitch_cross_correlation(std::span<const float> target, std::span<const float> reference, std::span<float> c) {
  const size_t len = target.size(), m = c.size();
  size_t i = 0;
  // Four lags share one pass over the target, and the second loop takes the remainder, such as the
  // last 3 of 147. The reference must hold target.size() + c.size() - 1 values.
  for (; i + 4 <= m; i += 4) {
    float s0 = 0, s1 = 0, s2 = 0, s3 = 0;
    for (size_t j = 0; j < len; ++j) {
      const float t = target[j];
      s0 += t * reference[i + j];
      s1 += t * reference[i + j + 1];
      s2 += t * reference[i + j + 2];
      s3 += t * reference[i + j + 3];
    }
    c[i] = s0;
    c[i + 1] = s1;
    c[i + 2] = s2;
    c[i + 3] = s3;
  }
  for (; i < m; ++i) {
    float s = 0;
    for (size_t j = 0; j < len; ++j) s += target[j] * reference[i + j];
    c[i] = s;
  }
}

PitchTracker::PitchTracker() : half_(kHalf), reference_(kMaxHalfPeriod * 2 + 1), target_(240), xcorr_(kFineLags) {}

unsigned PitchTracker::track(std::span<const float, kPitchBuffer> x) {
  float* h = half_.data();
  // 1. Half rate.
  h[0] = 0.5f * (0.5f * x[1] + x[0]);
  // The weights 1/4, 1/2, 1/4 low-pass the signal before every second sample is dropped, which
  // limits aliasing.
  for (size_t i = 1; i < kHalf; ++i) h[i] = 0.5f * (0.5f * (x[2 * i - 1] + x[2 * i + 1]) + x[2 * i]);

  // 2. Whitening by fourth-order linear prediction.
  float ac[5];
  for (size_t k = 0; k < 5; ++k) {
    float s = 0.0f;
    for (size_t n = k; n < kHalf; ++n) s += h[n] * h[n - k];
    ac[k] = s;
  }
  ac[0] *= 1.0001f;
  for (size_t k = 1; k < 5; ++k) ac[k] -= ac[k] * (0.008f * float(k)) * (0.008f * float(k));
  float a[4] = {0, 0, 0, 0};
  // Levinson-Durbin recursion. An all-zero buffer skips it, since err would be a zero divisor, and
  // leaves the predictor at zero.
  if (ac[0] != 0.0f) {
    float err = ac[0];
    for (size_t i = 0; i < 4; ++i) {
      float rr = 0.0f;
      for (size_t j = 0; j < i; ++j) rr += a[j] * ac[i - j];
      rr += ac[i + 1];
      const float r = -rr / err;
      a[i] = r;
      // Symmetric pairs are updated in place, so both old values are read first. For odd i the
      // middle coefficient pairs with itself.
      for (size_t j = 0; j < (i + 1) / 2; ++j) {
        const float t1 = a[j], t2 = a[i - 1 - j];
        a[j] = t1 + r * t2;
        a[i - 1 - j] = t2 + r * t1;
      }
      err -= r * r * err;
      if (err < 0.001f * ac[0]) break;
    }
  }
  float g = 1.0f;
  for (float& v : a) {
    g *= 0.9f;
    v *= g;
  }
  const float coef[5] = {a[0] + 0.8f, a[1] + 0.8f * a[0], a[2] + 0.8f * a[1], a[3] + 0.8f * a[2], 0.8f * a[3]};
  float mem[5] = {0, 0, 0, 0, 0};  // the unfiltered values before n, newest first
  for (size_t n = 0; n < kHalf; ++n) {
    const float v = h[n];
    float out = v;
    for (size_t k = 0; k < 5; ++k) out += coef[k] * mem[k];
    // The filter overwrites h as it goes, so the unfiltered inputs it still needs have to be kept
    // here.
    for (size_t k = 4; k > 0; --k) mem[k] = mem[k - 1];
    mem[0] = v;
    h[n] = out;
  }

  // 3. Coarse search at quarter rate.
  for (size_t j = 0; j < 240; ++j) target_[j] = h[kMaxHalfPeriod + 2 * j];
  for (size_t j = 0; j < 387; ++j) reference_[j] = h[2 * j];
  std::array<float, 147> c4{};
  pitch_cross_correlation(target_, std::span<const float>(reference_.data(), 387), c4);
  const auto coarse = best_lags(c4, std::span<const float>(reference_.data(), 387), 240);

  // 4. Fine search at half rate around twice the two coarse lags.
  for (size_t i = 0; i < kFineLags; ++i) {
    xcorr_[i] = 0.0f;
    const long d0 = long(i) - 2 * long(coarse[0]), d1 = long(i) - 2 * long(coarse[1]);
    // Skipped lags keep the value 0, which best_lags ignores.
    if (std::abs(d0) > 2 && std::abs(d1) > 2) continue;
    float s = 0.0f;
    for (size_t j = 0; j < kHalfFrame; ++j) s += h[kMaxHalfPeriod + j] * h[i + j];
    xcorr_[i] = std::max(-1.0f, s);
  }
  const size_t b0 = best_lags(xcorr_, std::span<const float>(h, kHalf), kHalfFrame)[0];

  // 5. Refinement.
  int offset = 0;
  if (b0 > 0 && b0 < kFineLags - 1) offset = peak_offset(xcorr_[b0 - 1], xcorr_[b0], xcorr_[b0 + 1]);
  const long pitch_lag = 2 * long(b0) - offset;

  // 6. The period candidate at half rate and its gain.
  const float* u = h + kMaxHalfPeriod;
  // Turns the lag into a delay: b0 = 144 with offset 0 gives (768 - 288) / 2 = 240.
  size_t t0 = size_t(std::max(0L, long(2 * kMaxHalfPeriod) - pitch_lag)) / 2;
  t0 = std::min(t0, kMaxHalfPeriod - 1);
  float xx = 0.0f;
  for (size_t j = 0; j < kHalfFrame; ++j) xx += u[j] * u[j];
  // The coarse search is finished with reference_, so its storage can be reused. yy[i] is the
  // energy of the 480 values starting i before u.
  float* yy = reference_.data();  // the energy table
  yy[0] = xx;
  float acc = xx;
  for (size_t i = 1; i <= kMaxHalfPeriod; ++i) {
    acc += u[-long(i)] * u[-long(i)] - u[kHalfFrame - i] * u[kHalfFrame - i];
    yy[i] = std::max(0.0f, acc);
  }
  const float xy0 = lagged(u, t0);
  const float g0 = xy0 / std::sqrt(1.0f + xx * yy[t0]);
  size_t best_t = t0;
  float best_g = g0, bxy = xy0, byy = yy[t0];

  // 7. Period doubling check.
  static constexpr int kCheck[16] = {0, 0, 3, 2, 3, 2, 5, 2, 3, 2, 3, 2, 5, 2, 3, 2};
  const long q = long(last_period_ / 2);
  for (size_t k = 2; k <= 15; ++k) {
    // Rounded t0 / k. For t0 = 240, k = 2 tests 120 together with 360, k = 3 tests 80 together
    // with 160, and k = 9 gives 27 and ends the loop.
    const size_t t1 = (2 * t0 + k) / (2 * k);
    if (t1 < 30) break;
    size_t t1b;
    if (k == 2)
      t1b = t0 + t1 > kMaxHalfPeriod ? t0 : t0 + t1;
    else
      t1b = (2 * size_t(kCheck[k]) * t0 + k) / (2 * k);
    const float xy = (lagged(u, t1) + lagged(u, t1b)) * 0.5f;
    const float yy1 = (yy[t1] + yy[t1b]) * 0.5f;
    const float g1 = xy / std::sqrt(1.0f + xx * yy1);
    const long dist = std::abs(long(t1) - q);
    float cont = 0.0f;
    if (dist <= 1)
      cont = last_gain_;
    else if (dist == 2 && 5 * long(k * k) < long(t0))
      cont = last_gain_ * 0.5f;
    // A fraction near the previous period gets a lower threshold through cont, while short periods
    // must correlate better. The comparison is with g0, not best_g, so a later and shorter
    // candidate can replace an accepted one.
    const float threshold = t1 < 90 ? std::max(0.4f, 0.85f * g0 - cont) : std::max(0.3f, 0.7f * g0 - cont);
    if (g1 > threshold) {
      best_t = t1;
      best_g = g1;
      bxy = xy;
      byy = yy1;
    }
  }

  // 8. Gain and the final period.
  bxy = std::max(0.0f, bxy);
  float pg = byy <= bxy ? 1.0f : bxy / (byy + 1.0f);
  // best_t lies between 30 and 383, so the largest lag is 384, which reaches back exactly to h[0].
  const float xc[3] = {lagged(u, best_t - 1), lagged(u, best_t), lagged(u, best_t + 1)};
  const int fine = peak_offset(xc[0], xc[1], xc[2]);
  pg = std::isnan(pg) ? best_g : std::min(pg, best_g);
  const long period = std::clamp(2 * long(best_t) + fine, long(kPitchMinPeriod), long(kPitchMaxPeriod));
  last_period_ = unsigned(period);
  last_gain_ = pg;
  return last_period_;
}

}  // namespace ostrel::audio_filters
