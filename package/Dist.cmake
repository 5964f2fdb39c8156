# The download: dist/InstallOmbra-<version>-x86_64.run, one signed file that
# unpacks the program with its libraries and plugins (stage.sh) into a
# private folder of the user's and starts it (the loader, ombra-run-loader).
#
# It is signed with OMBRA_SIGNING_KEY and OMBRA_SIGNING_CERT, the
# publisher's key and certificate, when they are given; otherwise with the
# demo publisher made for this build, which only a testbed that names
# demo-fixtures/publisher.pem trusts.
set(OMBRA_SIGNING_KEY "" CACHE FILEPATH "Private key (PEM) that signs the download")
set(OMBRA_SIGNING_CERT "" CACHE FILEPATH "Certificate (PEM) of the key that signs the download")
if(OMBRA_SIGNING_KEY AND OMBRA_SIGNING_CERT)
  set(signing_key ${OMBRA_SIGNING_KEY})
  set(signing_cert ${OMBRA_SIGNING_CERT})
  set(signing_depends ${OMBRA_SIGNING_KEY} ${OMBRA_SIGNING_CERT})
else()
  set(signing_key ${PROJECT_BINARY_DIR}/demo-publisher/key.pem)
  set(signing_cert ${PROJECT_BINARY_DIR}/demo-publisher/cert.pem)
  set(signing_depends demo-fixtures ${PROJECT_BINARY_DIR}/demo-fixtures/publisher.pem)
endif()

find_package(Qt6 REQUIRED COMPONENTS Core)
set(OMBRA_QT_PLUGINS ${QT6_INSTALL_PREFIX}/${QT6_INSTALL_PLUGINS})
if(NOT IS_DIRECTORY ${OMBRA_QT_PLUGINS})
  message(FATAL_ERROR "The toolkit's plugin folder ${OMBRA_QT_PLUGINS} does not exist")
endif()

set(OMBRA_RUN_FILE ${PROJECT_BINARY_DIR}/dist/InstallOmbra-${PROJECT_VERSION}-x86_64.run)
set(run_stage ${PROJECT_BINARY_DIR}/package/stage)
set(run_unsigned ${PROJECT_BINARY_DIR}/package/InstallOmbra.run.unsigned)
add_custom_command(
  OUTPUT ${OMBRA_RUN_FILE}
  COMMAND ${PROJECT_SOURCE_DIR}/package/stage.sh $<TARGET_FILE:InstallOmbra> ${OMBRA_QT_PLUGINS}
          ${PROJECT_SOURCE_DIR}/package/base-libraries.txt ${run_stage}
          ${OMBRA_ON_DEMAND_LIBRARIES}
  COMMAND $<TARGET_FILE:ombra-pack> --stub $<TARGET_FILE:ombra-run-loader> --entry InstallOmbra
          --out ${run_unsigned} ${run_stage}
  COMMAND $<TARGET_FILE:sign-file> --key ${signing_key} --cert ${signing_cert} ${run_unsigned}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/dist
  COMMAND ${CMAKE_COMMAND} -E rename ${run_unsigned} ${OMBRA_RUN_FILE}
  DEPENDS InstallOmbra ombra-run-loader ombra-pack sign-file ${signing_depends}
          ${PROJECT_SOURCE_DIR}/package/stage.sh ${PROJECT_SOURCE_DIR}/package/base-libraries.txt
  COMMENT "Packing and signing the download"
  VERBATIM)
add_custom_target(dist DEPENDS ${OMBRA_RUN_FILE})
