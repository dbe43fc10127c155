// A stand-in for libmpv with the four functions the start-up check calls, built as a module
// the tests load by path. The test sets the initialisation result and reads the counts.
extern "C" {
__attribute__((visibility("default"))) int fake_mpv_init_result = 0;
__attribute__((visibility("default"))) int fake_mpv_created = 0;
__attribute__((visibility("default"))) int fake_mpv_destroyed = 0;

__attribute__((visibility("default"))) void* mpv_create() {
    static int player;
    ++fake_mpv_created;
    return &player;
}
__attribute__((visibility("default"))) int mpv_initialize(void*) { return fake_mpv_init_result; }
__attribute__((visibility("default"))) void mpv_terminate_destroy(void*) { ++fake_mpv_destroyed; }
__attribute__((visibility("default"))) const char* mpv_error_string(int) { return "fake failure"; }
}
