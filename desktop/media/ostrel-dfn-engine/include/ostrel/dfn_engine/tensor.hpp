#pragma once
// Row-major tensors of 32-bit floats (the networks' data) or 64-bit integers (shapes, axes and
// paddings that graphs compute or hold as constants).
#include <cstdint>
#include <string>
#include <vector>

namespace ostrel::dfn_engine {

enum class DType : uint8_t { F32, I64 };

struct Tensor {
  DType type = DType::F32;
  std::vector<int64_t> shape;
  std::vector<float> f;    // F32 values
  std::vector<int64_t> i;  // I64 values

  static Tensor zeros(std::vector<int64_t> shape, DType type = DType::F32);
  static Tensor scalar(float v);
  static Tensor ints(std::vector<int64_t> values);  // one axis
  size_t size() const;                              // number of elements
  size_t rank() const { return shape.size(); }
};

size_t element_count(const std::vector<int64_t>& shape);
// "1,1,3,32,F32".
std::string shape_text(const Tensor& t);

}  // namespace ostrel::dfn_engine
