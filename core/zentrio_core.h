/* The tunnel core library's C interface. Texts are NUL-terminated UTF-8.
 * Every function may be called from any thread. A returned text stays valid on
 * the calling thread until that thread calls the library again. */
#ifndef ZENTRIO_CORE_H_
#define ZENTRIO_CORE_H_

#ifdef __cplusplus
extern "C" {
#endif

void TunnelInit(const char* deviceApp, const char* deviceName,
                const char* deviceBrand, const char* deviceModel,
                const char* deviceOsVersion);
const char* TunnelProperty(const char* name);
const char* TunnelVersion(void);

#ifdef __cplusplus
}
#endif

#endif /* ZENTRIO_CORE_H_ */
