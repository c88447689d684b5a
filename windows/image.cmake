# The file name of the driver image, shared by the cross-build that makes
# it and the host build whose INF check names it.
set(SCO_SYS_NAME scoaudio.sys)
