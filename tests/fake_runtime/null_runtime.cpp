// Stands in for a broken ONNX Runtime library: its OrtGetApiBase returns no
// table at all, which glintbox must refuse with its own line rather than
// follow.
#include <onnxruntime_c_api.h>

extern "C" ORT_EXPORT const OrtApiBase* ORT_API_CALL OrtGetApiBase(void) NO_EXCEPTION {
  return nullptr;
}
