# Catalogue documents, tool records, server selection and the repository client.
# Added to the launcher's core library by autorun/CMakeLists.txt.
